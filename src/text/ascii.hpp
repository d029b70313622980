#pragma once

#include <string>
#include <string_view>

namespace quelm::text {

// ASCII case folding, for names that protocols define as case-insensitive (header names, URL
// schemes and hosts, "localhost"). Bytes outside A-Z, UTF-8 included, are left as they are, so
// the result never depends on the user's locale.
constexpr char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }
std::string to_lower(std::string_view text);
bool equal_ignoring_case(std::string_view a, std::string_view b);

// ASCII digits, as protocols and formats define them; unlike <cctype>, never the locale's.
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The value of a character for which is_hex_digit() holds.
constexpr unsigned hex_digit_value(char c) {
  return is_digit(c) ? static_cast<unsigned>(c - '0')
                     : static_cast<unsigned>(to_lower(c) - 'a' + 10);
}

// `text` without the spaces and tabs around it: the optional white space of HTTP around a header
// value or name.
std::string_view trim_spaces_and_tabs(std::string_view text);

}  // namespace quelm::text
