/*
 * Checks that version text is parsed into its numbers and identifier lists, written back
 * unchanged, and ordered. The parser returns either a version or an error text, and the comparison
 * tests go through a helper that turns a failed parse into a test failure. Ordering covers build
 * metadata too, so versions that differ only there are unequal.
 */
#include "semver/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelm::semver {
namespace {

// The message reads error() only when the check fails, which is when there is an error to read.
// The default version returned then lets the rest of the test run on.
SemanticVersion parsed(std::string_view text) {
  auto version = parse_semantic_version(text);
  EXPECT_TRUE(version) << text << ": " << version.error();
  return version.value_or(SemanticVersion{});
}

TEST(SemanticVersionTest, ParsesAndWritesTheNormalisedForm) {
  struct Case {
    std::string_view text;
    std::uint64_t major, minor, patch;
    std::vector<std::string> pre_release, build;
  };
  // Build identifiers are kept as text, so "007" keeps its zeros. The last case is 2^64 - 1, the
  // largest number a 64-bit field can hold.
  const Case cases[] = {
      {"1.0.2", 1, 0, 2, {}, {}},
      {"0.0.0", 0, 0, 0, {}, {}},
      {"1.0.3-beta.1", 1, 0, 3, {"beta", "1"}, {}},
      {"1.0.0-alpha-1.0", 1, 0, 0, {"alpha-1", "0"}, {}},
      {"1.0.0+build.007", 1, 0, 0, {}, {"build", "007"}},
      {"1.0.0-rc.1+exp.sha.5114f85", 1, 0, 0, {"rc", "1"}, {"exp", "sha", "5114f85"}},
      {"1.0.0-0", 1, 0, 0, {"0"}, {}},
      {"18446744073709551615.0.0", 18446744073709551615u, 0, 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const SemanticVersion version = parsed(c.text);
    EXPECT_EQ(version.major, c.major);
    EXPECT_EQ(version.minor, c.minor);
    EXPECT_EQ(version.patch, c.patch);
    EXPECT_EQ(version.pre_release, c.pre_release);
    EXPECT_EQ(version.build, c.build);
    EXPECT_EQ(to_string(version), c.text);
  }
}

TEST(SemanticVersionTest, RefusesWhatIsNotOneVersion) {
  // Leading zeros are refused in the three numbers and in numeric pre-release identifiers, though
  // build metadata may have them. 18446744073709551616 is 2^64, one more than fits.
  for (std::string_view text : {"",
                                "1",
                                "1.0",
                                "1.0.2.3",
                                "v1.0.2",
                                " 1.0.2",
                                "1.0.2 ",
                                "01.0.2",
                                "1.00.2",
                                "1.0.-2",
                                "1.0.2-",
                                "1.0.2+",
                                "1.0.2-beta..1",
                                "1.0.2-beta.01",
                                "1.0.2-bet@",
                                "1.0.2+b_1",
                                "18446744073709551616.0.0",
                                "1.0.2-beta+",
                                "+1.0.2",
                                "a.b.c"}) {
    SCOPED_TRACE(text);
    auto version = parse_semantic_version(text);
    ASSERT_FALSE(version);
    EXPECT_FALSE(version.error().empty());
  }
}

TEST(SemanticVersionTest, OrdersByPrecedenceThenBuildMetadata) {
  // Each version ranks strictly below the next one.
  const std::vector<std::string_view> ascending = {
      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta",   "1.0.0-beta.2",  "1.0.0-beta.11",
      "1.0.0-rc.1",   "1.0.0",         "1.0.0+2",
      "1.0.0+10",     "1.0.0+010",     "1.0.0+a",
      "1.0.0+a.1",    "1.0.2-beta.1",  "1.0.2",
      "1.0.3-beta.1", "1.0.3",         "1.2.0",
      "2.0.0",        "10.0.0",
  };
  // Comparing neighbours is enough to pin the whole order if it is transitive. Notable steps:
  // beta.2 is below beta.11 because digits compare by value, a release is above its pre-releases,
  // and +10 is below +010, where the extra zero breaks the tie.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    SCOPED_TRACE(std::string(ascending[i]) + " < " + std::string(ascending[i + 1]));
    const SemanticVersion lower = parsed(ascending[i]);
    const SemanticVersion higher = parsed(ascending[i + 1]);
    EXPECT_LT(lower, higher);
    EXPECT_GT(higher, lower);
    EXPECT_NE(lower, higher);
  }
}

TEST(SemanticVersionTest, ComparesNumericIdentifiersOfAnySize) {
  // These identifiers straddle or exceed 64 bits, so they cannot be compared as machine integers.
  // Plain text order would fail as well: twenty nines must rank below a one with twenty zeros,
  // although '9' sorts after '1'.
  EXPECT_LT(parsed("1.0.0-18446744073709551615"), parsed("1.0.0-18446744073709551616"));
  EXPECT_LT(parsed("1.0.0-99999999999999999999"), parsed("1.0.0-100000000000000000000"));
  EXPECT_LT(parsed("1.0.0-99999999999999999999"), parsed("1.0.0-a"));
  EXPECT_EQ(parsed("1.0.2-beta.1+7"), parsed("1.0.2-beta.1+7"));
}

}  // namespace
}  // namespace quelm::semver
