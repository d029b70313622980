#pragma once

#include <cstdint>
#include <string_view>

#include "platform/result.hpp"

namespace quelm::updater {

// A moment written as an RFC 3339 date-time.
struct Timestamp {
  std::int64_t unix_seconds = 0;  // UTC
  std::uint32_t nanoseconds = 0;
  std::int32_t offset_seconds = 0;  // the offset it was written with
};

// Parses exactly one RFC 3339 date-time ("1985-04-12T23:20:50.52Z", "1996-12-19T16:39:57-08:00"),
// with "T" and "Z" in either case. Fails with a text naming the part that does not fit.
Result<Timestamp> parse_rfc3339(std::string_view text);

}  // namespace quelm::updater
