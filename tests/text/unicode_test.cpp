/*
 * Checks UTF-8 encoding, validation and trimming with literal byte sequences. The encoder's
 * results are also passed to the validator, so the two must agree on the shortest form at each
 * boundary.
 */
#include "text/unicode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quelm::text {
namespace {

TEST(AppendUtf8, WritesTheShortestFormAtEachLengthBoundary) {
  // The rows sit on both sides of each change in length: 0x7FF still fits two bytes, 0x800 needs
  // three. The zero character is built by count, because a plain literal would end at it and give
  // an empty string.
  const std::pair<char32_t, std::string> cases[] = {
      {U'\0', std::string(1, '\0')},
      {U'A', "A"},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& [code_point, encoded] : cases) {
    SCOPED_TRACE(static_cast<unsigned>(code_point));
    // Starting from "x" shows that the function appends and keeps what is there.
    std::string out = "x";
    append_utf8(out, code_point);
    EXPECT_EQ(out, "x" + encoded);
    EXPECT_TRUE(is_valid_utf8(out));
  }
}

TEST(IsValidUtf8, AcceptsOnlyWellFormedText) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii text, long enough for the fast path", true},
      {"Dirección \xe2\x80\x99 \xf0\x9f\x98\x80", true},
      {"\xc3", false},                  // truncated
      {"\xc0\xaf", false},              // overlong
      {"\xe0\x80\xaf", false},          // overlong
      {"\xed\xa0\x80", false},          // surrogate
      {"\xf4\x90\x80\x80", false},      // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", false},  // five bytes
      {"abcdefgh\x80", false},          // stray continuation after a fast run
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  // The literals are split because a hex escape takes in every hex digit that follows: "\xa0"
  // directly before "1.0.3" would read as one larger number. White space inside the text, as in "a
  // b", stays.
  const Case cases[] = {
      {"", ""},
      {"  \r\n\t", ""},
      {"\n\nERROR: no printer\r\n\n", "ERROR: no printer"},
      {"\xc2\xa0"
       "1.0.3"
       "\xe3\x80\x80",
       "1.0.3"},  // no-break and ideographic spaces
      {"\xe2\x80\xa8"
       "a b"
       "\xc2\x85",
       "a b"},  // line separator, next line
      {"\xe2\x80\x8b"
       "x",
       "\xe2\x80\x8b"
       "x"},  // zero width space is not White_Space
      {"caf\xc3\xa9 ", "caf\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trim_white_space(c.text), c.trimmed);
  }
}

}  // namespace
}  // namespace quelm::text
