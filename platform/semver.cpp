/*
 * Compares two semantic versions by parsing each into three numbers and a list of pre-release
 * identifiers, then ranking them field by field. Parsing removes build metadata at the first '+',
 * then the pre-release at the first '-' of what remains, and throws std::invalid_argument through
 * invalid on any malformed text. Build metadata has its characters checked but is not stored in
 * Version, so it never affects the ranking.
 */
#include "platform/semver.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace vxh {
namespace {

// pre_release is empty for a release. Its identifiers are already checked, so no numeric one
// carries a leading zero.
struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;
};

[[noreturn]] void invalid(const std::string& text, const std::string& why) {
    throw std::invalid_argument("Invalid semantic version '" + text + "': " + why);
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
    for (char c : s) {
        if (!is_digit(c)) {
            return false;
        }
    }
    return true;
}

// Always returns at least one part: "" gives one empty part, and "1..2" gives "1", "", "2".
// Callers reject the empty parts.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) {
            return parts;
        }
        start = dot + 1;
    }
}

std::uint64_t parse_numeric(const std::string& text, std::string_view part, const char* what) {
    if (part.empty() || !all_digits(part)) {
        invalid(text, std::string(what) + " must be a number");
    }
    if (part.size() > 1 && part.front() == '0') {
        invalid(text, std::string(what) + " has a leading zero");
    }
    std::uint64_t value = 0;
    for (char c : part) {
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Checks before multiplying that value*10+digit stays within UINT64_MAX.
        // 18446744073709551615 passes; raising its last digit by one throws.
        if (value > (UINT64_MAX - digit) / 10) {
            invalid(text, std::string(what) + " is too large");
        }
        value = value * 10 + digit;
    }
    return value;
}

void check_identifiers(const std::string& text, const std::vector<std::string_view>& ids, bool pre_release) {
    for (std::string_view id : ids) {
        if (id.empty()) {
            invalid(text, "empty identifier");
        }
        for (char c : id) {
            if (!is_identifier_char(c)) {
                invalid(text, "identifiers may hold only [0-9A-Za-z-]");
            }
        }
        // Numeric pre-release identifiers must not carry leading zeros; build metadata may.
        if (pre_release && id.size() > 1 && id.front() == '0' && all_digits(id)) {
            invalid(text, "numeric identifier has a leading zero");
        }
    }
}

Version parse(const std::string& text) {
    std::string_view rest(text);
    std::string_view build;
    // Build metadata is cut first, so a '-' inside it, as in "1.0.0+a-b", is not read as a
    // pre-release. For "1.2.3-rc.1+b.5" this gives build "b.5", pre "rc.1" and core "1.2.3".
    if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
        build = rest.substr(plus + 1);
        rest = rest.substr(0, plus);
        check_identifiers(text, split_dots(build), false);
    }
    std::string_view pre;
    bool has_pre = false;
    if (std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
        pre = rest.substr(dash + 1);
        rest = rest.substr(0, dash);
        has_pre = true;
    }
    std::vector<std::string_view> core = split_dots(rest);
    if (core.size() != 3) {
        invalid(text, "expected MAJOR.MINOR.PATCH");
    }
    Version v;
    v.major = parse_numeric(text, core[0], "major version");
    v.minor = parse_numeric(text, core[1], "minor version");
    v.patch = parse_numeric(text, core[2], "patch version");
    if (has_pre) {
        std::vector<std::string_view> ids = split_dots(pre);
        check_identifiers(text, ids, true);
        v.pre_release.assign(ids.begin(), ids.end());
    }
    return v;
}

template <typename T> int three_way(const T& a, const T& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Identifiers arrive already checked, so "9" against "10" compares sizes 1 < 2 and gives -1. An
// alphanumeric identifier such as "alpha" compares with "beta" byte by byte.
int compare_identifier(const std::string& a, const std::string& b) {
    bool a_num = all_digits(a);
    bool b_num = all_digits(b);
    if (a_num && b_num) {
        // No leading zeros, so the longer number is the larger one (and no overflow).
        if (a.size() != b.size()) {
            return three_way(a.size(), b.size());
        }
        return three_way(a, b);
    }
    if (a_num != b_num) {
        return a_num ? -1 : 1; // numeric identifiers rank below alphanumeric ones
    }
    return three_way(a, b); // ASCII order
}

} // namespace

int compare_semver(const std::string& a, const std::string& b) {
    // Both texts are parsed before anything is compared, so an invalid one throws even when the
    // other would decide the order.
    Version va = parse(a);
    Version vb = parse(b);
    if (int c = three_way(va.major, vb.major); c != 0) {
        return c;
    }
    if (int c = three_way(va.minor, vb.minor); c != 0) {
        return c;
    }
    if (int c = three_way(va.patch, vb.patch); c != 0) {
        return c;
    }
    // A release outranks any of its pre-releases.
    if (va.pre_release.empty() && vb.pre_release.empty()) {
        return 0;
    }
    if (va.pre_release.empty() || vb.pre_release.empty()) {
        // A release ranks above its own pre-releases: 1.0.0-rc.1 < 1.0.0.
        return va.pre_release.empty() ? 1 : -1;
    }
    std::size_t n = std::min(va.pre_release.size(), vb.pre_release.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (int c = compare_identifier(va.pre_release[i], vb.pre_release[i]); c != 0) {
            return c;
        }
    }
    // When all shared identifiers are equal, the longer list ranks higher: 1.0.0-alpha <
    // 1.0.0-alpha.1.
    return three_way(va.pre_release.size(), vb.pre_release.size());
}

} // namespace vxh
