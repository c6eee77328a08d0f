#pragma once
// A fixed table of an enum's values and their texts, for the states whose texts are
// shown or exchanged at an edge while the code inside compares the enum.

#include <cstddef>
#include <optional>
#include <string_view>

namespace vxh {

template <typename E> struct Named {
    E value;
    const char* text;
};

// The text of value; the table names every value of the enum.
template <typename E, std::size_t N> constexpr const char* text_of(const Named<E> (&names)[N], E value) {
    for (const auto& n : names) {
        if (n.value == value) {
            return n.text;
        }
    }
    return names[N - 1].text;
}

template <typename E, std::size_t N>
constexpr std::optional<E> value_named(const Named<E> (&names)[N], std::string_view text) {
    for (const auto& n : names) {
        if (text == n.text) {
            return n.value;
        }
    }
    return std::nullopt;
}

} // namespace vxh
