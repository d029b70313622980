/*
 * Encodes, checks and trims UTF-8. The validator is strict and works on raw bytes, while the
 * decoders behind trimming check next to nothing and count on text that has already passed it.
 * Trimming decodes one character at a time from either end and shortens the view until it meets
 * one that is not white space.
 */
#include "text/unicode.hpp"

#include <cstdint>
#include <cstring>

namespace quelm::text {
namespace {

// The code point that ends at `end` (or starts at `begin`) in valid UTF-8, and its length.
struct Decoded {
  char32_t code_point;
  std::size_t length;
};

Decoded decode_first(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // A sequence cut short counts as one byte, which keeps the loop below inside the text.
  if (length > text.size()) length = 1;
  // The mask keeps the lead byte's payload bits: for E2 80 89 the length is 3, 0xFF >> 4 leaves
  // 0x2, and two rounds of six bits give U+2009.
  char32_t code_point = length == 1 ? lead : lead & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) {
    code_point = (code_point << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  }
  return {code_point, length};
}

Decoded decode_last(std::string_view text) {
  std::size_t start = text.size() - 1;
  // Steps back over continuation bytes, three at most, as no character is longer than four bytes.
  while (start > 0 && text.size() - start < 4 &&
         (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  return decode_first(text.substr(start));
}

}  // namespace

void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    // U+FFFD, for example, splits into 0xF, 0x3F and 0x3D and is written EF BF BD.
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p != end) {
    // Runs of ASCII, the common case, are checked eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t word;
      // Copied because `p` may not be aligned for a 64-bit read.
      std::memcpy(&word, p, sizeof(word));
      // A high bit in one of the eight bytes hands over to the check by character, which returns
      // to this loop after each one.
      if (word & 0x8080808080808080u) break;
      p += 8;
    }
    if (p == end) break;
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    int length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 are left out because they could only begin overlong forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // Must come before the reads of p[1] and beyond, which a truncated character would carry past
    // the end.
    if (end - p < length) return false;
    // Only the second byte has narrowed bounds; E0 80 80 fails here because its 0x80 lies below
    // 0xA0.
    if (p[1] < low || p[1] > high) return false;
    for (int i = 2; i < length; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += length;
  }
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const Decoded first = decode_first(text);
    if (!is_white_space(first.code_point)) break;
    text.remove_prefix(first.length);
  }
  while (!text.empty()) {
    const Decoded last = decode_last(text);
    if (!is_white_space(last.code_point)) break;
    text.remove_suffix(last.length);
  }
  return text;
}

}  // namespace quelm::text
