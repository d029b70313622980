#include "updater/http.hpp"

#include <gtest/gtest.h>

namespace quelm::updater {
namespace {

TEST(HttpTest, ContentLengthIsADecimalThatFitsIn64Bits) {
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"1234", 1234},
      {"0", 0},
      {"+12", 12},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {"12a", std::nullopt},
      {"0x10", std::nullopt},
      {"1 2", std::nullopt},
      {"1\t2", std::nullopt},
      {"12\x81", std::nullopt},
      {std::string_view("12\0", 3), std::nullopt},
  };
  for (const auto& [value, length] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(parse_content_length(value), length);
  }
}

}  // namespace
}  // namespace quelm::updater
