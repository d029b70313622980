#include "updater/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quelm::updater {
namespace {

TEST(Base64Test, DecodesAndEncodesStandardBase64) {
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

TEST(Base64Test, RefusesEverythingElseWithADescription) {
  for (std::string_view text : {"Zg", "Zg=", "Zm9v\n", "Zm9v Zg==", "Zm 9", "Zm-_",
                                "Zm9v====", "====", "Zg=a", "=Zg=", "Zh==", "Zm9=", "Zm8=Zm8="}) {
    SCOPED_TRACE(text);
    auto decoded = decode_base64(text);
    ASSERT_FALSE(decoded);
    EXPECT_NE(decoded.error().find("base64"), std::string::npos) << decoded.error();
  }
}

}  // namespace
}  // namespace quelm::updater
