#pragma once

#include <string>
#include <string_view>

namespace quelm::text {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 form of a code point (at most U+10FFFF; the caller has excluded surrogates
// where it matters).
void append_utf8(std::string& out, char32_t code_point);

// True for the characters of the Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` (valid UTF-8) without White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace quelm::text
