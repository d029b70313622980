/*
 * Checks parse_rfc3339 from two sides: one table of texts with the exact seconds and nanoseconds
 * expected, and one list of near misses that must give a non-empty error.
 */
#include "updater/rfc3339.hpp"

#include <gtest/gtest.h>

namespace quelm::updater {
namespace {

TEST(Rfc3339Test, ReadsDateTimes) {
  struct Case {
    std::string_view text;
    std::int64_t unix_seconds;
    std::uint32_t nanoseconds;
  };
  // Offsets are taken off to reach UTC: 16:39:57-08:00 is 00:39:57 on the next day. Second 60
  // counts as the following midnight, so 1990-12-31T23:59:60Z equals 662688000, the start of 1991.
  // Before 1970 the seconds round down and the nanoseconds still count forward: -1041337173 with
  // 870000000. A tenth fraction digit is cut off, not rounded.
  const Case cases[] = {
      {"1985-04-12T23:20:50.52Z", 482196050, 520000000},
      {"1996-12-19T16:39:57-08:00", 851042397, 0},
      {"1990-12-31T23:59:60Z", 662688000, 0},
      {"1990-12-31T15:59:60-08:00", 662688000, 0},
      {"1937-01-01T12:00:27.87+00:20", -1041337173, 870000000},
      {"2024-02-29t00:00:00z", 1709164800, 0},
      {"2020-06-30T23:59:59.1234567891+02:00", 1593554399, 123456789},
      {"1970-01-01T00:00:00Z", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto time = parse_rfc3339(c.text);
    ASSERT_TRUE(time) << time.error();
    EXPECT_EQ(time->unix_seconds, c.unix_seconds);
    EXPECT_EQ(time->nanoseconds, c.nanoseconds);
  }
}

TEST(Rfc3339Test, RefusesOtherForms) {
  // Most entries break one rule of an otherwise good text; 1900 has no 29 February because century
  // years need division by 400.
  for (std::string_view text : {"",
                                "yesterday",
                                "2023-02-29T00:00:00Z",
                                "1900-02-29T00:00:00Z",
                                "2024-13-01T00:00:00Z",
                                "2024-04-31T00:00:00Z",
                                "2024-01-00T00:00:00Z",
                                "2024-01-01 00:00:00Z",
                                "2024-01-01T00:00:00",
                                "2024-01-01T24:00:00Z",
                                "2024-01-01T00:60:00Z",
                                "2024-01-01T00:00:61Z",
                                "2024-01-01T00:00:00.Z",
                                "2024-01-01T00:00:00Z ",
                                "24-01-01T00:00:00Z",
                                "2024-1-01T00:00:00Z",
                                "2024-01-01T00:00:00+0100",
                                "2024-01-01T00:00:00+24:00",
                                "2024-01-01",
                                "+2024-01-01T00:00:00Z"}) {
    SCOPED_TRACE(text);
    auto time = parse_rfc3339(text);
    ASSERT_FALSE(time);
    EXPECT_FALSE(time.error().empty());
  }
}

}  // namespace
}  // namespace quelm::updater
