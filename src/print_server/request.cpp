/*
 * Reads a print request from JSON text in one forward pass, straight into a PrintRequest without
 * building a tree, and separately turns such a request into a PrintJob with its target. A document
 * is an object with named fields or an array with the same fields by position; both forms hand
 * each value to read_field. The reading methods share one cursor and one depth counter. The first
 * fault travels back unchanged through the Read results, and read_request turns its byte index
 * into a line and column. build_print_job then applies the limits and defaults that reading leaves
 * alone.
 */
#include "print_server/request.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <expected>
#include <limits>

#include "text/ascii.hpp"
#include "text/json_fields.hpp"
#include "text/unicode.hpp"

namespace quelm::print_server {
namespace {

// The reader's messages. Positions follow one rule: a fault found in a character that was read
// points at that character; a fault found by looking at the next character without taking it
// points at that next character (or at the end of the text).
constexpr std::string_view kEofWhileParsingValue = "EOF while parsing a value";
constexpr std::string_view kEofWhileParsingList = "EOF while parsing a list";
constexpr std::string_view kEofWhileParsingObject = "EOF while parsing an object";
constexpr std::string_view kEofWhileParsingString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeAString = "key must be a string";
constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimitExceeded = "recursion limit exceeded";

// Objects and arrays nest at most this deep, skipped values included.
constexpr int kDepthLimit = 128;

// The order is shared by three places: field_named casts an index of kFieldNames to a Field,
// read_array casts a position in the array, and read_object uses the value as a bit number. A new
// field needs its name at the same index and a larger kFieldCount, with Unknown staying last.
enum class Field { Data, Usb, PrinterName, Host, Port, Copies, Retries, Unknown };
constexpr std::string_view kFieldNames[] = {"data", "usb",    "printerName", "host",
                                            "port", "copies", "retries"};
constexpr int kFieldCount = 7;

Field field_named(std::string_view key) {
  for (int i = 0; i < kFieldCount; ++i) {
    if (key == kFieldNames[i]) return static_cast<Field>(i);
  }
  return Field::Unknown;
}

// real is meaningful only for Float, magnitude only for the other two kinds. Negative holds 1 to
// 2^63, so zero with a minus sign is not a Negative but a Float.
struct Number {
  enum class Kind { Unsigned, Negative, Float } kind = Kind::Unsigned;
  std::uint64_t magnitude = 0;  // Unsigned: the value; Negative: minus the value
  double real = 0;
};

using text::is_digit;

// Whether a number read is wanted or only checked for well-formedness (a skipped value), which
// spares converting a long fraction that nobody reads.
enum class NumberUse { Value, CheckOnly };

enum class Sign { Positive, Negative };

// Where an element of a list or object stands: the first one follows the opening bracket, every
// later one a comma.
enum class Element { First, Later };

// The power of ten of the first significant digit of a JSON number's text without its sign, e.g.
// 2 for "123.4", -2 for "0.05", -3 for "5e-3"; 0 when every digit is zero. Saturates far beyond
// the range of a double.
long long leading_power_of_ten(std::string_view text) {
  // Without an exponent this is npos, and the substr below then takes the whole text.
  const std::size_t exponent_at = text.find_first_of("eE");
  const std::string_view digits = text.substr(0, exponent_at);
  long long exponent = 0;
  if (exponent_at != std::string_view::npos) {
    std::string_view written = text.substr(exponent_at + 1);
    const bool negative = !written.empty() && written.front() == '-';
    // from_chars accepts no plus sign, so the sign is taken off by hand and a minus is applied
    // after the conversion.
    if (!written.empty() && (written.front() == '-' || written.front() == '+')) {
      written.remove_prefix(1);
    }
    // The cap keeps the final addition of position and exponent from overflowing and also stands
    // in for an exponent too long for 64 bits, where from_chars leaves no usable value.
    constexpr long long kFarBeyond = 1'000'000'000;
    if (std::from_chars(written.data(), written.data() + written.size(), exponent).ec !=
            std::errc{} ||
        exponent > kFarBeyond) {
      exponent = kFarBeyond;
    }
    if (negative) exponent = -exponent;
  }
  const std::size_t point = std::min(digits.find('.'), digits.size());
  const std::size_t first = digits.find_first_of("123456789");
  if (first == std::string_view::npos) return 0;
  // Left of the point the power counts the digits that follow: "40" has point 2 and first 0,
  // giving 1. Right of it the distance is the power: "0.5" has point 1 and first 2, giving -1.
  const long long position = first < point ? static_cast<long long>(point - first) - 1
                                           : -static_cast<long long>(first - point);
  return position + exponent;
}

// The shortest text that reads back as `value`, in plain decimal notation with at least one
// fractional digit ("1.5", "100000000000000000000.0", "-0.0").
std::string plain_decimal(double value) {
  char buffer[64];
  // Without a precision argument to_chars writes the shortest digits that read back exactly. The
  // scientific form gives one digit before the point and an exponent that is present for every
  // finite value, which the parsing below relies on.
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
  if (error != std::errc{}) return "0.0";
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const auto e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  // The comparison adds one to skip a plus sign, which from_chars would refuse; a minus sign stays
  // and is read as part of the number.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);
  std::string sign;
  if (mantissa.front() == '-') {
    sign = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  // digits = d0 d1 d2 ..., value = d0.d1d2... * 10^exponent
  const int point = exponent + 1;  // digits before the decimal point
  // Three layouts follow. 0.05 has digits "5" and point -1, giving "0." then one zero then "5".
  // 1e20 has digits "1" and point 21, so twenty zeros and ".0" are added. 1.5 has digits "15" and
  // point 1, so the point falls between them.
  std::string result = sign;
  if (point <= 0) {
    result += "0.";
    result.append(static_cast<std::size_t>(-point), '0');
    result += digits;
  } else if (point >= static_cast<int>(digits.size())) {
    result += digits;
    result.append(static_cast<std::size_t>(point) - digits.size(), '0');
    result += ".0";
  } else {
    result += digits.substr(0, static_cast<std::size_t>(point));
    result += '.';
    result += digits.substr(static_cast<std::size_t>(point));
  }
  return result;
}

// A string as a debugging view shows it: quoted, with quotes, backslashes and control characters
// escaped.
std::string quoted_string(std::string_view text) {
  std::string result = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        result += "\\\"";
        break;
      case '\\':
        result += "\\\\";
        break;
      case '\n':
        result += "\\n";
        break;
      case '\r':
        result += "\\r";
        break;
      case '\t':
        result += "\\t";
        break;
      case '\0':
        result += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          result += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          result.push_back(c);
        }
    }
  }
  result += '"';
  return result;
}

std::string describe(const Number& number) {
  switch (number.kind) {
    case Number::Kind::Unsigned:
      return fmt::format("integer `{}`", number.magnitude);
    // The magnitude is stored without its sign, so the minus is part of the format. Formatting it
    // as a signed integer would fail for 2^63.
    case Number::Kind::Negative:
      return fmt::format("integer `-{}`", number.magnitude);
    case Number::Kind::Float:
      return fmt::format("floating point `{}`", plain_decimal(number.real));
  }
  return {};
}

// What stopped the reader: its message and the index of the byte it points at.
struct Fault {
  std::string message;
  // Counts the bytes up to and including the one meant, so it is not a zero-based offset. In
  // {"data":x eight bytes precede the x and its index is 9, which is also its column.
  std::size_t index = 0;
};

// A value read, or the fault that stopped the reader.
template <typename T>
using Read = std::expected<T, Fault>;

// The fault of a failed read, passed on to the caller.
template <typename T>
std::unexpected<Fault> fault_of(Read<T>& read) {
  // Moves the message out, so the failed read must not be used for its error afterwards.
  return std::unexpected(std::move(read.error()));
}

// Sets a member of the record being read from a value read.
template <typename T, typename Member>
Read<void> store(Read<T> read, Member& member) {
  // The member is assigned only after a successful read; a fault leaves it as it was.
  if (!read) return fault_of(read);
  member = std::move(*read);
  return {};
}

// A cursor over text that it does not own, so the text must outlive it. The cursor moves only
// forward, and begin_ <= p_ <= end_ holds throughout. A method looks with peek, which leaves the
// cursor on the character it returns, and then takes that character with ++p_. After a fault the
// cursor and depth are not restored, so reading cannot continue.
class Reader {
 public:
  explicit Reader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  Result<PrintRequest> read_request();

 private:
  // --- faults ---
  std::unexpected<Fault> fail_at(std::string_view message, std::size_t index) const {
    return std::unexpected(Fault{std::string(message), index});
  }
  // A fault in the character just taken.
  std::unexpected<Fault> fail(std::string_view message) const {
    return fail_at(message, consumed());
  }
  // A fault in the next character, looked at but not taken.
  std::unexpected<Fault> fail_peeked(std::string_view message) const {
    // At the end of the text there is no next character; the minimum keeps the index within the
    // text so that located does not run past it.
    return fail_at(message, std::min(consumed() + 1, static_cast<std::size_t>(end_ - begin_)));
  }
  std::string located(const Fault& fault) const;

  std::size_t consumed() const { return static_cast<std::size_t>(p_ - begin_); }

  // The next character after white space, left in place; nothing at the end of the text.
  std::optional<char> peek() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
    if (p_ == end_) return std::nullopt;
    return *p_;
  }

  Read<void> enter() {
    // The counter starts at 128 and the entry that brings it to zero fails, so 127 brackets can be
    // open at once. Callers enter before taking the bracket, which makes the peeked position point
    // at the bracket itself.
    if (--remaining_depth_ == 0) return fail_peeked(kRecursionLimitExceeded);
    return {};
  }
  // Must match each successful enter once the bracket closes; otherwise sibling lists would use up
  // the depth meant for nested ones.
  void leave() { ++remaining_depth_; }

  // --- scalars ---
  Read<void> read_ident(std::string_view rest);
  Read<Number> read_number(NumberUse use);
  // start is the first digit, after any minus sign. The cursor may stand at the point, at the
  // exponent or in the middle of the integer digits.
  Read<Number> read_fraction_and_exponent(const char* start, Sign sign, NumberUse use);
  Read<std::string> read_string();
  Read<char32_t> read_escape();
  Read<unsigned> read_hex_escape();
  std::unexpected<Fault> invalid_type(std::string_view expected);

  // --- values of the record ---
  // Reads the value of `field` into the record being read.
  Read<void> read_field(Field field, PrintRequest& request);
  Read<std::vector<std::uint8_t>> read_data();
  Read<bool> read_bool();
  Read<std::optional<std::string>> read_optional_string();
  Read<std::optional<std::uint16_t>> read_port();
  Read<std::uint32_t> read_u32();
  Read<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected);
  // Leaves the cursor on the character it returns, so the caller still has to take it.
  Read<std::optional<char>> before_element(char closing, Element element);
  Read<void> skip_value();
  Read<PrintRequest> read_document();
  Read<PrintRequest> read_object();
  Read<PrintRequest> read_array();
  Read<void> end_array();

  const char* begin_;
  const char* p_;
  const char* end_;
  int remaining_depth_ = kDepthLimit;
};

std::string Reader::located(const Fault& fault) const {
  std::size_t line = 1;
  std::size_t column = 0;
  const char* const stop = begin_ + fault.index;
  for (const char* c = begin_; c != stop; ++c) {
    if (*c == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format("{} at line {} column {}", fault.message, line, column);
}

Read<void> Reader::read_ident(std::string_view rest) {
  // The caller has already taken the first letter. Each letter is taken before it is compared, so
  // a mismatch is reported at the wrong letter itself.
  for (char expected : rest) {
    if (p_ == end_) return fail(kEofWhileParsingValue);
    if (*p_++ != expected) return fail(kExpectedIdent);
  }
  return {};
}

// The cursor must stand on a minus sign or a digit, because the first character is read without an
// end check; callers ensure this with peek.
Read<Number> Reader::read_number(NumberUse use) {
  const Sign sign = *p_ == '-' ? Sign::Negative : Sign::Positive;
  if (sign == Sign::Negative) ++p_;
  const char* const start = p_;
  if (p_ == end_) return fail(kInvalidNumber);
  const char first = *p_++;
  std::uint64_t significand = 0;
  if (first == '0') {
    // JSON allows no leading zeros: 0 and 0.5 pass, 01 stops at the 1.
    if (p_ != end_ && is_digit(*p_)) return fail_peeked(kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    constexpr std::uint64_t kLimit = std::numeric_limits<std::uint64_t>::max() / 10;
    constexpr std::uint64_t kLastDigit = std::numeric_limits<std::uint64_t>::max() % 10;
    while (p_ != end_ && is_digit(*p_)) {
      const auto digit = static_cast<std::uint64_t>(*p_ - '0');
      // Tests before multiplying, so the significand cannot wrap. 18446744073709551615 still fits,
      // since its last digit equals kLastDigit; with a final 6 the number goes on as floating
      // point, with the cursor on that digit and start marking where the text began.
      if (significand > kLimit || (significand == kLimit && digit > kLastDigit)) {
        // Beyond 64 bits the number is read as a floating-point value.
        return read_fraction_and_exponent(start, sign, use);
      }
      significand = significand * 10 + digit;
      ++p_;
    }
  } else {
    return fail(kInvalidNumber);
  }
  if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) {
    return read_fraction_and_exponent(start, sign, use);
  }
  if (sign == Sign::Positive) return Number{Number::Kind::Unsigned, significand, 0};
  // 2^63 is the magnitude of the lowest signed 64-bit integer, so -9223372036854775808 is still an
  // integer and one below it is not.
  if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
    return Number{Number::Kind::Negative, significand, 0};
  }
  // -0 and negatives below the 64-bit range are floating-point values.
  return Number{Number::Kind::Float, 0, -static_cast<double>(significand)};
}

// Finishes the grammar first and converts the whole text from start in one go, so the digits
// already accumulated by read_number are not needed here.
Read<Number> Reader::read_fraction_and_exponent(const char* start, Sign sign, NumberUse use) {
  while (p_ != end_ && is_digit(*p_)) ++p_;
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_) return fail_peeked(kEofWhileParsingValue);
    if (!is_digit(*p_)) return fail_peeked(kInvalidNumber);
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return fail(kInvalidNumber);
    // Takes the character before judging it, so the fault points at it; at least one exponent
    // digit is required, even after a sign.
    if (!is_digit(*p_++)) return fail(kInvalidNumber);
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  // Returning before the conversion means a skipped value is held only to the grammar: 1e999
  // passes in an unknown field but is out of range where a value is wanted.
  if (use == NumberUse::CheckOnly) return Number{Number::Kind::Float, 0, 0};
  // from_chars reads the C locale's form whatever locale the program runs in (strtod would stop at
  // the "." under a locale with a decimal comma, reading 1.5 as 1).
  const std::string_view text(start, static_cast<std::size_t>(p_ - start));
  double value = 0;
  // from_chars uses one error code for results too large and too small, so the power of ten
  // separates them: 1e400 gives 400 and fails, 1e-400 gives -400 and becomes zero.
  const auto read = std::from_chars(text.data(), text.data() + text.size(), value);
  if (read.ec == std::errc::result_out_of_range) {
    // Too large is an error; too small reads as zero, as it always has.
    if (leading_power_of_ten(text) >= 0) return fail(kNumberOutOfRange);
    value = 0;
  } else if (read.ec != std::errc{} || std::isinf(value)) {
    return fail(kNumberOutOfRange);
  }
  // The text was converted without its sign, so it is applied here; this also keeps the minus of a
  // negative zero.
  return Number{Number::Kind::Float, 0, sign == Sign::Positive ? value : -value};
}

Read<unsigned> Reader::read_hex_escape() {
  // With fewer than four characters left the cursor jumps to the end, so the fault is placed at
  // the end of the text.
  if (end_ - p_ < 4) {
    p_ = end_;
    return fail(kEofWhileParsingString);
  }
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p_[i];
    // All four characters are taken before failing, so the fault points at the last of them,
    // whichever digit was wrong.
    if (!text::is_hex_digit(c)) {
      p_ += 4;
      return fail(kInvalidEscape);
    }
    // Each digit shifts the earlier ones by four bits: 00e9 ends as 14 * 16 + 9 = 233.
    value = value * 16 + text::hex_digit_value(c);
  }
  p_ += 4;
  return value;
}

// The character that an escape after a backslash stands for.
Read<char32_t> Reader::read_escape() {
  if (p_ == end_) return fail(kEofWhileParsingString);
  switch (*p_++) {
    case '"':
      return U'"';
    case '\\':
      return U'\\';
    case '/':
      return U'/';
    case 'b':
      return U'\b';
    case 'f':
      return U'\f';
    case 'n':
      return U'\n';
    case 'r':
      return U'\r';
    case 't':
      return U'\t';
    case 'u':
      break;
    default:
      return fail(kInvalidEscape);
  }
  auto unit = read_hex_escape();
  if (!unit) return fault_of(unit);
  // Surrogates are valid only as a pair with the leading one first. A trailing one here has no
  // partner, and anything outside both ranges is a complete character.
  if (*unit >= 0xDC00 && *unit <= 0xDFFF) return fail(kLoneLeadingSurrogate);
  if (*unit < 0xD800 || *unit > 0xDBFF) return static_cast<char32_t>(*unit);
  // A leading surrogate must be followed by an escaped trailing one.
  if (p_ == end_) return fail(kEofWhileParsingString);
  if (*p_++ != '\\') return fail(kUnexpectedEndOfHexEscape);
  if (p_ == end_) return fail(kEofWhileParsingString);
  if (*p_++ != 'u') return fail(kUnexpectedEndOfHexEscape);
  auto trailing = read_hex_escape();
  if (!trailing) return fault_of(trailing);
  if (*trailing < 0xDC00 || *trailing > 0xDFFF) return fail(kLoneLeadingSurrogate);
  return static_cast<char32_t>(0x10000 + ((*unit - 0xD800) << 10) + (*trailing - 0xDC00));
}

// The rest of a string whose opening quote was taken.
Read<std::string> Reader::read_string() {
  std::string text;
  for (;;) {
    const char* run = p_;
    // Gathers the longest run that needs no decoding and appends it in one piece. The unsigned
    // comparison lets bytes from 0x80 up through unchanged, where a signed char would make them
    // look like control characters.
    while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) {
      ++p_;
    }
    text.append(run, p_);
    if (p_ == end_) return fail(kEofWhileParsingString);
    const char c = *p_++;
    if (c == '"') return text;
    // What ended the run is neither the end, a quote nor a backslash, so it is a byte below 0x20,
    // which JSON requires to be escaped.
    if (c != '\\') return fail(kControlCharacter);
    auto escaped = read_escape();
    if (!escaped) return fault_of(escaped);
    text::append_utf8(text, *escaped);
  }
}

// The fault for a value of the wrong type: the value found is read whole, then described.
std::unexpected<Fault> Reader::invalid_type(std::string_view expected) {
  // The zero byte stands for the end of the text and falls to the default case, which reports an
  // expected value.
  const char c = p_ == end_ ? '\0' : *p_;
  // A misspelt literal returns its own fault instead of the type fault: nul1 is reported as a bad
  // ident, not as null of the wrong type.
  const auto ident = [this](std::string_view rest,
                            std::string_view description) -> Read<std::string> {
    ++p_;
    if (auto read = read_ident(rest); !read) return fault_of(read);
    return std::string(description);
  };
  Read<std::string> description;
  switch (c) {
    case 'n':
      description = ident("ull", "null");
      break;
    case 't':
      description = ident("rue", "boolean `true`");
      break;
    case 'f':
      description = ident("alse", "boolean `false`");
      break;
    case '"': {
      ++p_;
      auto string = read_string();
      if (!string) return fault_of(string);
      description = "string " + quoted_string(*string);
      break;
    }
    case '[':
      // Lists and objects are named without being read, so the cursor stays before the bracket and
      // the fault points at the last byte taken or skipped before it.
      description = "sequence";
      break;
    case '{':
      description = "map";
      break;
    default: {
      // Something that starts no JSON value is a syntax fault, not a type fault.
      if (c != '-' && !is_digit(c)) return fail_peeked(kExpectedValue);
      auto number = read_number(NumberUse::Value);
      if (!number) return fault_of(number);
      description = describe(*number);
    }
  }
  if (!description) return fault_of(description);
  return fail(text::invalid_type_text(*description, expected));
}

Read<std::uint64_t> Reader::read_unsigned(std::uint64_t max, std::string_view expected) {
  const auto c = peek();
  if (!c) return fail_peeked(kEofWhileParsingValue);
  if (*c != '-' && !is_digit(*c)) return invalid_type(expected);
  auto number = read_number(NumberUse::Value);
  if (!number) return fault_of(number);
  // A fraction or exponent makes the type wrong even if the value is whole, while an integer
  // outside the range has the right type and a wrong value. With max 255, 1.0 is an invalid type
  // and 256 or -1 an invalid value. -0 was read as Float and counts as a wrong type.
  if (number->kind == Number::Kind::Float) {
    return fail(text::invalid_type_text(describe(*number), expected));
  }
  if (number->kind == Number::Kind::Negative || number->magnitude > max) {
    return fail(text::invalid_value_text(describe(*number), expected));
  }
  return number->magnitude;
}

Read<std::uint32_t> Reader::read_u32() {
  auto number = read_unsigned(0xFFFFFFFF, "u32");
  if (!number) return fault_of(number);
  // The cast loses nothing, because read_unsigned has already refused anything above the limit.
  return static_cast<std::uint32_t>(*number);
}

// The step before an element of a list or object: past the comma that separates it from the one
// before, to its first character; nothing, with the bracket left in place, where `closing` ends
// the list or object instead.
Read<std::optional<char>> Reader::before_element(char closing, Element element) {
  const bool list = closing == ']';
  auto c = peek();
  if (!c) return fail_peeked(list ? kEofWhileParsingList : kEofWhileParsingObject);
  // Checked for first and later elements alike, so both an empty list and the normal end after a
  // value stop here, before a comma is demanded.
  if (*c == closing) return std::optional<char>();
  if (element == Element::Later) {
    if (*c != ',') return fail_peeked(list ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
    ++p_;
    c = peek();
    if (!c) return fail_peeked(kEofWhileParsingValue);
    // Only a comma can lead here, so a closing bracket now means that the comma had no element
    // after it.
    if (*c == closing) return fail_peeked(kTrailingComma);
  }
  return c;
}

Read<std::vector<std::uint8_t>> Reader::read_data() {
  auto c = peek();
  if (!c) return fail_peeked(kEofWhileParsingValue);
  if (*c != '[') return invalid_type("a sequence");
  if (auto entered = enter(); !entered) return fault_of(entered);
  ++p_;
  std::vector<std::uint8_t> data;
  for (Element element = Element::First;; element = Element::Later) {
    auto next = before_element(']', element);
    if (!next) return fault_of(next);
    if (!*next) break;
    c = *next;
    // The common case, one to three digits that end the number, is read here directly.
    if (*c >= '1' && *c <= '9') {
      // q looks ahead while p_ stays on the first digit. If the shortcut does not apply,
      // read_unsigned starts again from there and produces the exact fault.
      const char* q = p_ + 1;
      unsigned value = static_cast<unsigned>(*c - '0');
      while (q != end_ && is_digit(*q) && q - p_ < 3) value = value * 10 + (*q++ - '0');
      // 27 followed by a comma is taken here. 256, 1.5 and 1234 are left to the full reader: the
      // first exceeds 255, the second goes on with a point and the third with a fourth digit. A 0
      // also goes there, where leading zeros are checked.
      if (value <= 255 && (q == end_ || (!is_digit(*q) && *q != '.' && *q != 'e' && *q != 'E'))) {
        p_ = q;
        data.push_back(static_cast<std::uint8_t>(value));
        continue;
      }
    }
    auto value = read_unsigned(255, "u8");
    if (!value) return fault_of(value);
    data.push_back(static_cast<std::uint8_t>(*value));
  }
  // before_element left the closing bracket in place; taking it here completes the list, and leave
  // gives its depth back.
  ++p_;
  leave();
  return data;
}

Read<bool> Reader::read_bool() {
  const auto c = peek();
  if (!c) return fail_peeked(kEofWhileParsingValue);
  if (*c != 't' && *c != 'f') return invalid_type("a boolean");
  ++p_;
  // c is a copy, so it still holds the first letter although the cursor has moved on.
  const bool value = *c == 't';
  if (auto read = read_ident(value ? "rue" : "alse"); !read) return fault_of(read);
  return value;
}

Read<std::optional<std::string>> Reader::read_optional_string() {
  const auto c = peek();
  if (!c) return fail_peeked(kEofWhileParsingValue);
  // null gives an empty optional, the same as a field that is left out if the member defaults to
  // empty.
  if (*c == 'n') {
    ++p_;
    if (auto read = read_ident("ull"); !read) return fault_of(read);
    return std::optional<std::string>();
  }
  if (*c != '"') return invalid_type("a string");
  ++p_;
  auto text = read_string();
  if (!text) return fault_of(text);
  return std::optional<std::string>(std::move(*text));
}

Read<std::optional<std::uint16_t>> Reader::read_port() {
  // An empty peek compares unequal to n, so the end of the text goes on to read_unsigned, which
  // reports it.
  if (peek() == 'n') {
    ++p_;
    if (auto read = read_ident("ull"); !read) return fault_of(read);
    return std::optional<std::uint16_t>();
  }
  auto number = read_unsigned(65535, "u16");
  if (!number) return fault_of(number);
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(*number));
}

Read<void> Reader::read_field(Field field, PrintRequest& request) {
  switch (field) {
    case Field::Data:
      return store(read_data(), request.data);
    case Field::Usb:
      return store(read_bool(), request.usb);
    case Field::PrinterName:
      return store(read_optional_string(), request.printer_name);
    case Field::Host:
      return store(read_optional_string(), request.host);
    case Field::Port:
      return store(read_port(), request.port);
    case Field::Copies:
      return store(read_u32(), request.copies);
    case Field::Retries:
      return store(read_u32(), request.retries);
    // Unknown names are accepted, but their values still have to be well-formed JSON within the
    // depth limit.
    case Field::Unknown:
      return skip_value();
  }
  return {};
}

// Checks that a value is well-formed JSON and steps over it, without recursion.
Read<void> Reader::skip_value() {
  // Serves as the stack in place of recursive calls, so deep nesting does not consume call stack;
  // its last character tells whether a key is due next.
  std::string enclosing;  // the open brackets, innermost last
  const int depth_at_start = remaining_depth_;
  for (;;) {
    auto c = peek();
    if (!c) return fail_peeked(kEofWhileParsingValue);
    bool opened = false;
    Read<void> read;
    switch (*c) {
      case 'n':
        ++p_;
        read = read_ident("ull");
        break;
      case 't':
        ++p_;
        read = read_ident("rue");
        break;
      case 'f':
        ++p_;
        read = read_ident("alse");
        break;
      case '"': {
        ++p_;
        // The decoded text is discarded, but reading it checks the escapes and finds the real
        // closing quote.
        if (auto text = read_string(); !text) read = fault_of(text);
        break;
      }
      case '[':
      case '{':
        read = enter();
        // This leaves only the switch; the fault is returned by the check after it.
        if (!read) break;
        ++p_;
        enclosing.push_back(*c);
        opened = true;
        break;
      default: {
        if (*c != '-' && !is_digit(*c)) return fail_peeked(kExpectedValue);
        if (auto number = read_number(NumberUse::CheckOnly); !number) read = fault_of(number);
      }
    }
    if (!read) return read;
    // After a value, or right after an opening bracket: close what ends here, then find where
    // the next value starts.
    bool accept_comma = !opened;
    // Closes as many brackets as end here. In [[1],2] after the 1, the inner bracket closes, the
    // round repeats for the outer list, takes the comma and breaks out to read the 2. A comma
    // before a closing bracket is reported by the next round as a missing value or key.
    for (;;) {
      if (enclosing.empty()) {
        remaining_depth_ = depth_at_start;
        return {};
      }
      const char frame = enclosing.back();
      const char closing = frame == '[' ? ']' : '}';
      c = peek();
      if (!c) return fail_peeked(frame == '[' ? kEofWhileParsingList : kEofWhileParsingObject);
      if (*c == closing) {
        ++p_;
        enclosing.pop_back();
        leave();
        accept_comma = true;
        continue;
      }
      if (accept_comma) {
        if (*c != ',') {
          return fail_peeked(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
        }
        ++p_;
      }
      break;
    }
    // The key and colon are taken here, so the outer loop starts on a value in both lists and
    // objects. enclosing cannot be empty at this point, since the inner loop returns in that case.
    if (enclosing.back() == '{') {
      c = peek();
      if (!c) return fail_peeked(kEofWhileParsingObject);
      if (*c != '"') return fail_peeked(kKeyMustBeAString);
      ++p_;
      if (auto key = read_string(); !key) return fault_of(key);
      c = peek();
      if (!c) return fail_peeked(kEofWhileParsingObject);
      if (*c != ':') return fail_peeked(kExpectedColon);
      ++p_;
    }
  }
}

Read<PrintRequest> Reader::read_object() {
  if (auto entered = enter(); !entered) return fault_of(entered);
  ++p_;
  PrintRequest request;
  // One bit per named field: port is 4 in Field, so it sets 16, and a second "port" finds that bit
  // set. The check runs before the value is read and points at the key's closing quote. Repeated
  // unknown names are not tracked.
  unsigned seen = 0;
  for (Element element = Element::First;; element = Element::Later) {
    auto next = before_element('}', element);
    if (!next) return fault_of(next);
    if (!*next) break;
    if (**next != '"') return fail_peeked(kKeyMustBeAString);
    ++p_;
    auto key = read_string();
    if (!key) return fault_of(key);
    const Field field = field_named(*key);
    if (field != Field::Unknown) {
      const unsigned bit = 1u << static_cast<unsigned>(field);
      if (seen & bit) {
        return fail(text::duplicate_field_text(kFieldNames[static_cast<int>(field)]));
      }
      seen |= bit;
    }
    const auto c = peek();
    if (!c) return fail_peeked(kEofWhileParsingObject);
    if (*c != ':') return fail_peeked(kExpectedColon);
    ++p_;
    if (auto read = read_field(field, request); !read) return fault_of(read);
  }
  ++p_;
  leave();
  return request;
}

Read<PrintRequest> Reader::read_array() {
  if (auto entered = enter(); !entered) return fault_of(entered);
  ++p_;
  PrintRequest request;
  // The position selects the field: [[27,64],false] sets data and usb. Each value follows the
  // rules of its named form, so null is accepted for printerName, host and port but not for the
  // others.
  for (int index = 0; index < kFieldCount; ++index) {
    auto next = before_element(']', index == 0 ? Element::First : Element::Later);
    if (!next) return fault_of(next);
    if (!*next) break;  // values missing at the end keep their defaults
    if (auto read = read_field(static_cast<Field>(index), request); !read) return fault_of(read);
  }
  leave();
  // Handles both ways out of the loop: an early end with the closing bracket still in place, and
  // all seven values read with what follows not yet looked at.
  if (auto ended = end_array(); !ended) return fault_of(ended);
  return request;
}

Read<void> Reader::end_array() {
  auto c = peek();
  if (!c) return fail_peeked(kEofWhileParsingList);
  if (*c == ']') {
    ++p_;
    return {};
  }
  if (*c == ',') {
    ++p_;
    // An array has no place for an eighth value, so a comma leads to a fault either way; only the
    // wording depends on whether the bracket follows.
    if (peek() == ']') return fail_peeked(kTrailingComma);
  }
  return fail_peeked(kTrailingCharacters);
}

Read<PrintRequest> Reader::read_document() {
  const auto c = peek();
  if (!c) return fail_peeked(kEofWhileParsingValue);
  if (*c != '{' && *c != '[') return invalid_type("struct PrintRequest");
  auto request = *c == '{' ? read_object() : read_array();
  // The test of request keeps the first fault from being replaced. peek skips white space, so
  // blanks and line breaks after the document are allowed.
  if (request && peek()) return fail_peeked(kTrailingCharacters);
  return request;
}

Result<PrintRequest> Reader::read_request() {
  auto request = read_document();
  // The position is worked out only on failure, so a valid document is not scanned again for its
  // lines.
  if (!request) return failure(located(request.error()));
  return std::move(*request);
}

}  // namespace

Result<PrintRequest> decode_print_request(std::string_view text) {
  return Reader(text).read_request();
}

NetworkTarget network_target(const PrintRequest& request, std::string_view default_printer_host) {
  // The default host applies only when the field is missing or null; the port is treated the same
  // way.
  return NetworkTarget{.host = request.host ? *request.host : std::string(default_printer_host),
                       .port = request.port.value_or(DEFAULT_PRINTER_PORT)};
}

// For USB the printer name is moved out of the request, so this should be called once per request;
// the network path only copies.
Result<PrintTarget> print_target(PrintRequest& request, std::string_view default_printer_host) {
  if (!request.usb) return network_target(request, default_printer_host);
  if (!request.printer_name || request.printer_name->empty()) {
    return failure("Missing printerName for USB mode");
  }
  return UsbTarget{std::move(*request.printer_name)};
}

Result<PrintJob> build_print_job(PrintRequest request, std::string_view default_printer_host) {
  // Checked before the target, so a request lacking both data and a printer name reports the data.
  if (request.data.empty()) return failure("Missing data array");
  auto target = print_target(request, default_printer_host);
  if (!target) return failure(std::move(target.error()));
  PrintJob job;
  // Reading accepts any 32-bit number, and the limits are applied here: 9 retries become 5 and 0
  // copies become 1. USB jobs carry one copy whatever was asked.
  job.retries = std::min<std::uint32_t>(request.retries, 5);
  job.copies = request.usb ? 1 : std::max<std::uint32_t>(request.copies, 1);
  job.target = std::move(*target);
  job.data = std::move(request.data);
  return job;
}

}  // namespace quelm::print_server
