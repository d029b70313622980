// RFC 3339 date-times: an accepted text names the moment it was parsed to. The date and time of
// day as written are computed back from the Unix seconds and the offset, by the civil calendar.
#include <string>

#include "check.hpp"
#include "updater/rfc3339.hpp"

using quelm::fuzz::require;

namespace {

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The proleptic Gregorian date of a day counted from 1970-01-01.
Civil civil_from_days(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<std::uint64_t>(days - era * 146097);
  const auto year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const auto day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const auto month_index = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<unsigned>(day_of_year - (153 * month_index + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(month_index < 10 ? month_index + 3 : month_index - 9);
  const auto year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

unsigned number(std::string_view text, std::size_t at, std::size_t width) {
  unsigned value = 0;
  for (std::size_t i = at; i < at + width; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b < 0 ? 1 : 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quelm::fuzz::as_text(data, size);
  const auto parsed = quelm::updater::parse_rfc3339(text);
  if (!parsed) return 0;
  require(text.size() >= 20, "a date-time has all its fields");
  require(parsed->nanoseconds < 1'000'000'000, "the fraction is below a second");
  require(parsed->offset_seconds > -86400 && parsed->offset_seconds < 86400,
          "the offset is below a day");

  // A leap second is written as :60 of the minute whose :59 is one second earlier.
  const unsigned second = number(text, 17, 2);
  const std::int64_t local = parsed->unix_seconds + parsed->offset_seconds - (second == 60 ? 1 : 0);
  const std::int64_t days = floor_div(local, 86400);
  const std::int64_t time_of_day = local - days * 86400;
  const Civil date = civil_from_days(days);
  require(date.year == static_cast<std::int64_t>(number(text, 0, 4)) &&
              date.month == number(text, 5, 2) && date.day == number(text, 8, 2),
          "the date is the one written");
  require(time_of_day ==
              number(text, 11, 2) * 3600 + number(text, 14, 2) * 60 + (second == 60 ? 59 : second),
          "the time of day is the one written");
  return 0;
}
