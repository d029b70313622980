/*
 * Reads a date-time strictly from left to right and turns it into UTC seconds since 1970, a
 * nanosecond part and the offset it was written with. A cursor over the text moves forward as
 * parts match, and parse_rfc3339 asks it for digits and separators in order, returning at the
 * first part that does not fit. Each number is range-checked as soon as it is read, and the month
 * must pass before the day's limit can be looked up. The calendar arithmetic runs last, on values
 * already in range.
 */
#include "updater/rfc3339.hpp"

#include <fmt/format.h>

namespace quelm::updater {
namespace {

// A forward cursor over text it does not own, so the text must outlive it. A failed read leaves
// the position on the character that did not fit, which is the offset the messages report.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Exactly `width` decimal digits.
  Result<int> digits(int width, std::string_view what) {
    int value = 0;
    for (int i = 0; i < width; ++i) {
      if (at_ >= text_.size() || text_[at_] < '0' || text_[at_] > '9') {
        return failure(fmt::format("expected {} digits for the {} at offset {}", width, what, at_));
      }
      value = value * 10 + (text_[at_++] - '0');
    }
    return value;
  }

  Result<void> expect(char wanted, std::string_view what) {
    if (at_ >= text_.size() || text_[at_] != wanted) {
      return failure(fmt::format("expected `{}` {} at offset {}", wanted, what, at_));
    }
    ++at_;
    return {};
  }

  bool take(char wanted) {
    if (at_ < text_.size() && (text_[at_] == wanted)) {
      ++at_;
      return true;
    }
    return false;
  }

  bool at_digit() const { return at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9'; }
  // Does no bounds check: call it only after at_digit() has returned true.
  char next() { return text_[at_++]; }
  bool done() const { return at_ == text_.size(); }
  std::size_t offset() const { return at_; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

bool is_leap_year(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// The month must be 1 to 12, since it indexes the table directly.
int days_in_month(int year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
std::int64_t days_from_civil(int year, int month, int day) {
  // Counting years from March puts the leap day at the very end, so January and February belong to
  // the year before.
  year -= month <= 2 ? 1 : 0;
  // Division truncates toward zero, so a negative year is shifted to round down: January of year 0
  // becomes year -1, which gives era -1 and year_of_era 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  // Days before each month, counted from March: 0 for March, 31 for April, 61 for May, 306 for
  // January.
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // An era of 400 years has 146097 days. For 1970-01-01 the sum is 4 * 146097 + 135080 - 719468 =
  // 0.
  return era * 146097 + day_of_era - 719468;
}

Result<int> in_range(Result<int> value, int low, int high, std::string_view what) {
  if (!value) return value;
  if (*value < low || *value > high) {
    return failure(fmt::format("the {} {} is out of range", what, *value));
  }
  return value;
}

}  // namespace

Result<Timestamp> parse_rfc3339(std::string_view text) {
  Reader reader(text);
  const auto year = reader.digits(4, "year");
  if (!year) return failure(year.error());
  if (auto dash = reader.expect('-', "after the year"); !dash) return failure(dash.error());
  const auto month = in_range(reader.digits(2, "month"), 1, 12, "month");
  if (!month) return failure(month.error());
  if (auto dash = reader.expect('-', "after the month"); !dash) return failure(dash.error());
  const auto day = in_range(reader.digits(2, "day"), 1, days_in_month(*year, *month), "day");
  if (!day) return failure(day.error());
  if (!reader.take('T') && !reader.take('t')) {
    return failure(fmt::format("expected `T` between date and time at offset {}", reader.offset()));
  }
  const auto hour = in_range(reader.digits(2, "hour"), 0, 23, "hour");
  if (!hour) return failure(hour.error());
  if (auto colon = reader.expect(':', "after the hour"); !colon) return failure(colon.error());
  const auto minute = in_range(reader.digits(2, "minute"), 0, 59, "minute");
  if (!minute) return failure(minute.error());
  if (auto colon = reader.expect(':', "after the minute"); !colon) return failure(colon.error());
  // 60 is a leap second.
  const auto second = in_range(reader.digits(2, "second"), 0, 60, "second");
  if (!second) return failure(second.error());

  Timestamp timestamp;
  if (reader.take('.')) {
    if (!reader.at_digit()) {
      return failure(
          fmt::format("expected digits after the decimal point at offset {}", reader.offset()));
    }
    // The first digit is worth 100,000,000 ns and each later one a tenth of the one before: ".52"
    // gives 500,000,000 + 20,000,000. After nine digits the scale is 0, so further digits are
    // consumed but add nothing.
    std::uint32_t scale = 100'000'000;
    while (reader.at_digit()) {
      timestamp.nanoseconds += static_cast<std::uint32_t>(reader.next() - '0') * scale;
      scale /= 10;
    }
  }

  if (reader.take('Z') || reader.take('z')) {
    timestamp.offset_seconds = 0;
  } else {
    int sign = 0;
    if (reader.take('+')) sign = 1;
    if (sign == 0 && reader.take('-')) sign = -1;
    if (sign == 0) {
      return failure(fmt::format("expected `Z` or an offset at offset {}", reader.offset()));
    }
    const auto offset_hour = in_range(reader.digits(2, "offset hour"), 0, 23, "offset hour");
    if (!offset_hour) return failure(offset_hour.error());
    if (auto colon = reader.expect(':', "in the offset"); !colon) return failure(colon.error());
    const auto offset_minute = in_range(reader.digits(2, "offset minute"), 0, 59, "offset minute");
    if (!offset_minute) return failure(offset_minute.error());
    timestamp.offset_seconds = sign * (*offset_hour * 3600 + *offset_minute * 60);
  }
  if (!reader.done()) {
    return failure(
        fmt::format("unexpected text after the date-time at offset {}", reader.offset()));
  }

  // The clock time is local to its offset, so subtracting the offset gives UTC: 16:39:57-08:00 has
  // offset -28800 and lands on 00:39:57 the next day. A second of 60 counts as second 0 of the
  // next minute.
  timestamp.unix_seconds = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 +
                           *minute * 60 + *second - timestamp.offset_seconds;
  return timestamp;
}

}  // namespace quelm::updater
