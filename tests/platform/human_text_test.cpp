/*
 * Checks vxh::byte_count_text and vxh::duration_text against tables of inputs and expected texts,
 * each row named in its failure message. Below 1024 a byte count stays whole bytes with thousands
 * commas ("0 bytes", "1 byte", then "B"). kB is whole and rounds ties to even. MB has one decimal.
 * GB and above have two, with PB the top unit.
 */
#include "platform/human_text.h"

#include <gtest/gtest.h>

namespace {

TEST(HumanText, ByteCounts) {
    const struct {
        const char* name;
        // A double, so a fractional rate counts too: 1536.4 / 1024 is about 1.5004, which rounds
        // to 2 kB.
        double n;
        const char* text;
    } cases[] = {
        {"zero", 0, "0 bytes"},
        {"one", 1, "1 byte"},
        {"two", 2, "2 B"},
        {"half_kilo", 512, "512 B"},
        {"thousand", 1000, "1,000 B"},
        {"just_below_kilo", 1023, "1,023 B"},
        {"kilo", 1024, "1 kB"},
        {"kilo_and_half_to_even_up", 1536, "2 kB"},
        {"two_and_half_to_even_down", 2560, "2 kB"},
        {"three_and_half_to_even_up", 3584, "4 kB"},
        {"just_below_mega", 1048575, "1,024 kB"},
        {"mega", 1048576, "1.0 MB"},
        {"mega_and_half", 1572864, "1.5 MB"},
        {"tie_at_one_decimal", 1310720, "1.2 MB"},
        {"giga_and_quarter", 1342177280, "1.25 GB"},
        {"giga_exact", 1073741824, "1.00 GB"},
        {"tera_and_half", 1649267441664.0, "1.50 TB"},
        {"peta", 1125899906842624.0, "1.00 PB"},
        {"beyond_peta_stays_peta", 1152921504606846976.0, "1,024.00 PB"},
        {"fractional_speed", 1536.4, "2 kB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vxh::byte_count_text(c.n), c.text) << c.name;
    }
}

// Units are years of twelve four-week months (29,030,400 s), weeks, days, hours, minutes and
// seconds, with zero units left out. For example, 504 s is 8×60+24, which gives "8 minutes, 24
// seconds".
TEST(HumanText, Durations) {
    const struct {
        const char* name;
        std::uint64_t seconds;
        const char* text;
    } cases[] = {
        {"zero", 0, "0 seconds"},
        {"one_second", 1, "1 second"},
        {"seconds", 59, "59 seconds"},
        {"one_minute", 60, "1 minute"},
        {"minute_and_second", 61, "1 minute, 1 second"},
        {"hours_minutes_seconds", 3725, "1 hour, 2 minutes, 5 seconds"},
        {"zero_units_left_out", 7205, "2 hours, 5 seconds"},
        {"one_day", 86400, "1 day"},
        {"every_small_unit", 90061, "1 day, 1 hour, 1 minute, 1 second"},
        {"one_week", 604800, "1 week"},
        {"month_of_four_weeks", 2419200, "1 month"},
        {"year_of_twelve_months", 29030400, "1 year"},
        {"years_month_second", 2 * 29030400ULL + 2419200 + 1, "2 years, 1 month, 1 second"},
        {"status_line_example", 504, "8 minutes, 24 seconds"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vxh::duration_text(c.seconds), c.text) << c.name;
    }
}

} // namespace
