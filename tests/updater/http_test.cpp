/*
 * Checks two small text rules of the HTTP layer: which `Content-Length` values count as a number,
 * and which host names count as this machine.
 */
#include "updater/http.hpp"

#include <gtest/gtest.h>

namespace quelm::updater {
namespace {

TEST(HttpTest, ContentLengthIsADecimalThatFitsIn64Bits) {
  // The largest accepted value is 2^64 - 1; one more gives no length instead of wrapping to 0. The
  // last row passes its size explicitly, because a plain literal would end at the null byte and be
  // read as 12.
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

TEST(HttpTest, LoopbackHostsAreKnownByName) {
  const std::pair<std::string_view, bool> cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"updates.localhost", true},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"[::1]", true},
      {"localhost.", true},
      {"updates.localhost.", true},
      {"[::ffff:7f00:1]", true},
      {"[::ffff:7fff:ffff]", true},
      {"[::ffff:7f0:1]", false},
      {"[::ffff:8000:1]", false},
      {".", false},
      {"localhost.example", false},
      {"mylocalhost", false},
      {"127.example", false},
      {"128.0.0.1", false},
      {"[::2]", false},
      {"updates.test", false},
      {"", false},
  };
  for (const auto& [host, loopback] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(is_loopback_host(host), loopback);
  }
}

}  // namespace
}  // namespace quelm::updater
