/*
 * Turns JSON values from the data file and API answers into numbers, GameStatus members and
 * display text. number_of is the common step: as_game_status reads through it with booleans
 * refused, and numerically_equal with booleans counted.
 */
#include "app/stored_values.h"

namespace vxh::app {

// Booleans are tested first because is_number is false for them. Integers go through long long, so
// 7 becomes exactly 7.0.
std::optional<double> number_of(const json& value, bool booleans_count) {
    if (booleans_count && value.is_boolean()) {
        return value.get<bool>() ? 1.0 : 0.0;
    }
    if (value.is_number_integer()) {
        return static_cast<double>(value.get<long long>());
    }
    if (value.is_number()) {
        return value.get<double>();
    }
    return std::nullopt;
}

std::optional<GameStatus> as_game_status(const json& value) {
    const std::optional<double> number = number_of(value, false);
    if (!number) {
        return std::nullopt;
    }
    // Matching is by exact double equality, so 1.5 or true (booleans are not counted here) matches
    // no member and gives nullopt.
    for (GameStatus member : {GAME_NOT_INSTALLED, UPDATE_AVAILABLE, GAME_INSTALLED, RESET_REQUIRED}) {
        if (*number == static_cast<double>(member)) {
            return member;
        }
    }
    return std::nullopt;
}

bool numerically_equal(const json& value, int number) {
    const std::optional<double> own = number_of(value, true);
    return own && *own == static_cast<double>(number);
}

// Strings are returned without the quotes dump would add; 3 gives "3" and [1,2] gives "[1,2]".
std::string value_text(const json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_null()) {
        return "None";
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? "True" : "False";
    }
    return value.dump();
}

} // namespace vxh::app
