/*
 * Writes a JSON string in one pass over the bytes, copying valid UTF-8 through unchanged.
 */
#include "text/json_text.hpp"

#include "text/unicode.hpp"

namespace quelm::text {

void append_json_string(std::string& out, std::string_view value) {
  // Judged once for the whole text: a single bad byte also turns a well-formed two-byte character
  // elsewhere into two U+FFFD.
  const bool valid = is_valid_utf8(value);
  out.reserve(out.size() + value.size() + 2);
  out.push_back('"');
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20) {
      constexpr std::string_view kHex = "0123456789abcdef";
      out += "\\u00";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    } else if (byte >= 0x80 && !valid) {
      append_utf8(out, U'\uFFFD');
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

}  // namespace quelm::text
