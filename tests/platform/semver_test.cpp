/*
 * Tests compare_semver, which returns -1, 0 or 1 as its first version string ranks below, equal to
 * or above its second, and throws std::invalid_argument for text that is not a valid version. A
 * fixed ascending list is checked pair by pair, so both the order and its antisymmetry are covered
 * at once. Parameterized tables cover single pairs and rejected texts, each case named by its name
 * field so failures list readably. Two standalone tests pin down leading zeros in build metadata
 * and the wording of the error.
 */
#include "platform/semver.h"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vxh::compare_semver;

// Each version ranks strictly below the next one.
const std::vector<std::string> kAscending = {
    "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
    "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
    "1.0.0-rc.1",  "1.0.0",         "1.0.1",
    "1.1.0",       "1.9.0",         "1.10.0",
    "2.0.0",
};

// Every ordered pair is compared, each version with itself included, so the 13 versions give 169
// checks. The list position is the expected rank: i=2, j=5 ("1.0.0-alpha.beta" vs "1.0.0-beta.11")
// expects -1, and the swapped pair expects 1.
TEST(SemverTest, PrecedenceChainIsStrictAndConsistent) {
    for (std::size_t i = 0; i < kAscending.size(); ++i) {
        for (std::size_t j = 0; j < kAscending.size(); ++j) {
            int expected = i < j ? -1 : (i > j ? 1 : 0);
            EXPECT_EQ(compare_semver(kAscending[i], kAscending[j]), expected)
                << kAscending[i] << " vs " << kAscending[j];
        }
    }
}

// One comparison case; expected is the sign of a relative to b, so -1 means a is the older
// version.
struct PairCase {
    const char* name;
    const char* a;
    const char* b;
    int expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const PairCase& c, std::ostream* out) {
    *out << c.name;
}

class SemverPairTest : public ::testing::TestWithParam<PairCase> {};

TEST_P(SemverPairTest, Compares) {
    const PairCase& c = GetParam();
    EXPECT_EQ(compare_semver(c.a, c.b), c.expected);
}

// The lambda turns each case name into the test-name suffix, so names must be unique and usable as
// gtest identifiers. large_numeric_identifier expects 1, so an oversized numeric pre-release
// identifier still compares by value, whereas the same digits in the core are rejected (the
// overflow case below).
INSTANTIATE_TEST_SUITE_P(
    Cases, SemverPairTest,
    ::testing::Values(PairCase{"equal", "0.3.4", "0.3.4", 0}, PairCase{"patch_newer", "0.3.4", "0.3.5", -1},
                      PairCase{"patch_older", "0.3.4", "0.3.3", 1},
                      PairCase{"pre_release_of_same_is_older", "0.3.4-beta", "0.3.4", -1},
                      PairCase{"pre_release_of_next_is_newer", "0.3.4", "0.3.5-rc1", -1},
                      PairCase{"build_metadata_ignored", "1.0.0+build.1", "1.0.0+other", 0},
                      PairCase{"build_metadata_with_pre_release", "1.0.0-rc.1+b7", "1.0.0-rc.1", 0},
                      PairCase{"numbers_compared_numerically", "10.0.0", "9.0.0", 1},
                      PairCase{"numeric_identifier_below_alphanumeric", "1.0.0-1", "1.0.0-a", -1},
                      PairCase{"alphanumeric_in_ascii_order", "1.0.0-Beta", "1.0.0-alpha", -1},
                      PairCase{"hyphen_inside_pre_release", "1.0.0-x-y.1", "1.0.0-x-y.2", -1},
                      PairCase{"large_numeric_identifier", "1.0.0-99999999999999999999999", "1.0.0-2", 1},
                      PairCase{"numeric_identifier_with_letters_is_alphanumeric", "1.0.0-1a", "1.0.0-2", 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct InvalidCase {
    const char* name;
    const char* text;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const InvalidCase& c, std::ostream* out) {
    *out << c.name;
}

class SemverInvalidTest : public ::testing::TestWithParam<InvalidCase> {};

// Each bad text is tried as either argument, so validation is required on both sides and not only
// on the first.
TEST_P(SemverInvalidTest, Throws) {
    const InvalidCase& c = GetParam();
    EXPECT_THROW(compare_semver(c.text, "1.0.0"), std::invalid_argument);
    EXPECT_THROW(compare_semver("1.0.0", c.text), std::invalid_argument);
}

// Leading zeros are rejected in the core and in numeric pre-release identifiers, but not in build
// metadata (see the next test).
INSTANTIATE_TEST_SUITE_P(
    Cases, SemverInvalidTest,
    ::testing::Values(InvalidCase{"two_parts", "1.0"}, InvalidCase{"four_parts", "1.0.0.0"}, InvalidCase{"empty", ""},
                      InvalidCase{"leading_zero_major", "01.0.0"}, InvalidCase{"leading_zero_patch", "1.0.00"},
                      InvalidCase{"leading_zero_pre_release", "1.0.0-01"}, InvalidCase{"empty_pre_release", "1.0.0-"},
                      InvalidCase{"empty_pre_release_identifier", "1.0.0-alpha..1"},
                      InvalidCase{"empty_build", "1.0.0+"}, InvalidCase{"empty_core_part", "1..0"},
                      InvalidCase{"v_prefix", "v1.0.0"}, InvalidCase{"blank", "1.0.0 "},
                      InvalidCase{"negative", "-1.0.0"}, InvalidCase{"bad_character", "1.0.0-alpha_1"},
                      InvalidCase{"overflow", "99999999999999999999999.0.0"}),
    [](const auto& info) { return std::string(info.param.name); });

// Build metadata takes no part in precedence and escapes the leading-zero rule, so "+001" neither
// throws nor changes the result.
TEST(SemverTest, LeadingZeroAllowedInBuildMetadata) {
    EXPECT_EQ(compare_semver("1.0.0+001", "1.0.0"), 0);
}

// The message must quote the offending text in single quotes; FAIL catches the case where nothing
// is thrown at all.
TEST(SemverTest, ErrorNamesTheText) {
    try {
        compare_semver("1.0", "1.0.0");
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("'1.0'"), std::string::npos) << e.what();
    }
}

} // namespace
