/*
 * Checks the ASCII text helpers against tables of inputs and results, with the weight on what must
 * stay untouched: punctuation next to the letters, and UTF-8 bytes outside ASCII. SCOPED_TRACE
 * names the failing row.
 */
#include "text/ascii.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quelm::text {
namespace {

TEST(EqualIgnoringCase, FoldsOnlyAsciiLetters) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"Content-Length", "content-length", true},
      {"LOCALHOST", "localhost", true},
      {"Accept", "Accept-Encoding", false},
      {"Accept", "Accep", false},
      // Setting bit 0x20 alone would match these: '@' and '`', '[' and '{', '^' and '~'.
      {"@", "`", false},
      {"[", "{", false},
      {"^", "~", false},
      // UTF-8 is compared byte for byte: É and é differ.
      {"\xc3\x89", "\xc3\xa9", false},
      {"caf\xc3\xa9", "CAF\xc3\xa9", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    // Comparing in both orders also catches a check that looks only at the length of its first
    // argument, as with "Accept" and "Accept-Encoding".
    EXPECT_EQ(equal_ignoring_case(c.a, c.b), c.equal);
    EXPECT_EQ(equal_ignoring_case(c.b, c.a), c.equal);
  }
}

TEST(Digits, AreAsciiOnlyAndHexValuesCoverBothCases) {
  const std::string decimal = "0123456789";
  // The counter is an int because a char could not reach 256. Bytes from 128 up become negative
  // where char is signed, and must still be no digit.
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    SCOPED_TRACE(byte);
    EXPECT_EQ(is_digit(c), decimal.find(c) != std::string::npos && c != '\0');
    EXPECT_EQ(is_hex_digit(c),
              std::string("0123456789abcdefABCDEF").find(c) != std::string::npos && c != '\0');
  }
  const std::pair<char, unsigned> values[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'A', 10},
                                              {'f', 15}, {'F', 15}, {'c', 12}};
  for (const auto& [c, value] : values) EXPECT_EQ(hex_digit_value(c), value) << c;
}

TEST(ToLower, LowersAToZAndNothingElse) {
  // The third row holds the characters just outside A to Z and a to z, where a range that is off
  // by one would show. In the last row only the T between two É changes.
  const std::pair<std::string, std::string> cases[] = {
      {"HTTPS", "https"},
      {"Mixed-Case_09", "mixed-case_09"},
      {"@[^`{~", "@[^`{~"},
      {"\xc3\x89T\xc3\x89", "\xc3\x89t\xc3\x89"},
  };
  for (const auto& [text, lowered] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(to_lower(text), lowered);
  }
}

// Carriage returns and line feeds stay, and so do blanks inside the value.
TEST(TrimSpacesAndTabs, RemovesOnlySpacesAndTabsAtBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t ", ""},
      {"\t value \t", "value"},
      {"a b\tc", "a b\tc"},
      {"\r\nvalue\r\n", "\r\nvalue\r\n"},
      {"\xc2\xa0value", "\xc2\xa0value"},  // a no-break space is no HTTP white space
  };
  for (const auto& [text, trimmed] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(trim_spaces_and_tabs(text), trimmed);
  }
}

}  // namespace
}  // namespace quelm::text
