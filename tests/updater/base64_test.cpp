/*
 * Checks the base64 decoder and encoder against each other on good input, then the decoder's exact
 * error texts on bad input. Accepted text must encode back to itself, padding included.
 */
#include "updater/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quelm::updater {
namespace {

TEST(Base64Test, DecodesAndEncodesStandardBase64) {
  // In "Zm8=" the symbols stand for 25, 38 and 60, whose 18 bits give the bytes of "fo" and two
  // spare zero bits. The zero byte needs an explicit length, or the view would be empty.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmFy", "foobar"},
      {"+/8=", "\xFB\xFF"},
      {"AA==", std::string_view("\0", 1)},
  };
  for (const auto& [text, bytes] : cases) {
    SCOPED_TRACE(text);
    auto decoded = decode_base64(text);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), bytes);
    EXPECT_EQ(encode_base64(bytes), text);
  }
}

TEST(Base64Test, RefusesEverythingElseNamingTheFaultAndItsOffset) {
  // The length is judged first, so a trailing line feed is reported as length 5, not as a bad
  // symbol. In "Zh==" the h is 33, binary 100001: its low four bits belong to no byte and are not
  // zero.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Zg", "invalid base64 length 2: not a multiple of 4"},
      {"Zg=", "invalid base64 length 3: not a multiple of 4"},
      {"Zm9v\n", "invalid base64 length 5: not a multiple of 4"},
      {"Zm9v Zg==", "invalid base64 length 9: not a multiple of 4"},
      {"Zm 9", "invalid base64 symbol byte 0x20 at offset 2"},
      {"Zm-_", "invalid base64 symbol `-` at offset 2"},
      {"Zm9v====", "invalid base64 padding at offset 4"},
      {"====", "invalid base64 padding at offset 0"},
      {"Zg=a", "invalid base64 padding at offset 2"},
      {"=Zg=", "invalid base64 padding at offset 0"},
      {"Zm8=Zm8=", "invalid base64 padding at offset 3"},
      // The bits of the last symbol that no byte uses must be zero: one spelling per value.
      {"Zh==", "invalid last base64 symbol at offset 1: its unused bits are not zero"},
      {"Zm9=", "invalid last base64 symbol at offset 2: its unused bits are not zero"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto decoded = decode_base64(text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), error);
  }
}

}  // namespace
}  // namespace quelm::updater
