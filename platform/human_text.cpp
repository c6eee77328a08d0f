/*
 * Formats byte counts in units of 1024 with grouped thousands. It formats durations as
 * comma-separated counts of calendar-like units, each with a singular or plural name.
 */
#include "platform/human_text.h"

#include <array>
#include <cmath>
#include <cstdio>

namespace vxh {

namespace {

// "1234567.89" -> "1,234,567.89"
std::string group_thousands(const std::string& number) {
    const auto point = number.find('.');
    const std::string whole = number.substr(0, point);
    const std::string rest = point == std::string::npos ? "" : number.substr(point);
    std::string out;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        // A comma goes before each digit whose count of remaining digits is a multiple of three,
        // so "1234567" becomes "1,234,567".
        if (i > 0 && (whole.size() - i) % 3 == 0) {
            out += ',';
        }
        out += whole[i];
    }
    return out + rest;
}

} // namespace

std::string byte_count_text(double n) {
    // The comparison is negated so that zero, negative values and NaN all give "0 bytes".
    if (!(n > 0)) {
        return "0 bytes";
    }
    if (n == 1) {
        return "1 byte";
    }
    static constexpr std::array<const char*, 6> units{"B", "kB", "MB", "GB", "TB", "PB"};
    static constexpr std::array<int, 6> decimals{0, 0, 1, 2, 2, 2};
    // Compared by multiplication, not by log(), so exact powers of 1024 land in the larger unit.
    std::size_t e = 0;
    double scale = 1;
    // Example: 1536 stops at kB with a scale of 1024, and 1.5 printed with no decimals rounds to
    // "2 kB"; 1048576 gives "1.0 MB".
    while (e + 1 < units.size() && n >= scale * 1024) {
        scale *= 1024;
        ++e;
    }
    // printf rounds the exact binary value to nearest, ties to even.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals[e], n / scale);
    return group_thousands(buf) + " " + units[e];
}

std::string duration_text(std::uint64_t seconds) {
    if (seconds == 0) {
        return "0 seconds";
    }
    // Here a month is four weeks and a year is forty-eight weeks.
    static constexpr struct {
        std::uint64_t length;
        const char* name;
    } units[] = {
        {29'030'400, "year"}, {2'419'200, "month"}, {604'800, "week"}, {86'400, "day"},
        {3'600, "hour"},      {60, "minute"},       {1, "second"},
    };
    std::string out;
    for (const auto& unit : units) {
        // Each unit takes its whole count and passes the remainder on: 3661 gives "1 hour, 1
        // minute, 1 second", and zero counts are skipped.
        const std::uint64_t count = seconds / unit.length;
        seconds %= unit.length;
        if (count == 0) {
            continue;
        }
        if (!out.empty()) {
            out += ", ";
        }
        out += std::to_string(count) + " " + unit.name + (count == 1 ? "" : "s");
    }
    return out.empty() ? "TBD" : out;
}

} // namespace vxh
