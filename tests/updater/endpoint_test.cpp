/*
 * Checks how an update address is made from its template. `url_version_text` encodes a parsed
 * version for use in a URL, and `expand_endpoint` puts such ready-made values in place of the
 * `{{name}}` placeholders and returns the parsed URL's text, or the parser's error.
 */
#include "updater/endpoint.hpp"

#include <gtest/gtest.h>

namespace quelm::updater {
namespace {

TEST(EndpointTest, VersionTextIsPercentEncodedForUrls) {
  // Only the plus sign changes here: many servers read a plain `+` in a query as a space, which
  // would turn `1.0.2+7` into another version.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"1.0.2", "1.0.2"},
      {"1.0.3-beta.1", "1.0.3-beta.1"},
      {"1.0.2+7", "1.0.2%2B7"},
      {"1.0.2-rc.1+build.7", "1.0.2-rc.1%2Bbuild.7"},
  };
  for (const auto& [version, text] : cases) {
    SCOPED_TRACE(version);
    auto parsed = semver::parse_semantic_version(version);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(url_version_text(*parsed), text);
  }
}

TEST(EndpointTest, ReplacesPlaceholdersInPathQueryAndHost) {
  // The version is given already encoded. The expected addresses keep `%2B` as it is, so a second
  // encoding into `%252B` would fail.
  const EndpointValues values{
      .current_version = "1.0.2%2B7", .target = "windows", .arch = "x86_64", .bundle_type = "nsis"};
  // Braces written as `%7B%7B` count as a placeholder too. Single braces and unknown names are no
  // error; they stay and come out percent-encoded.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://u.example/latest.json", "https://u.example/latest.json"},
      {"https://u.example/{{current_version}}/latest.json?target={{target}}",
       "https://u.example/1.0.2%2B7/latest.json?target=windows"},
      {"https://u.example/{{target}}-{{arch}}/{{bundle_type}}/{{target}}",
       "https://u.example/windows-x86_64/nsis/windows"},
      {"https://u.example/x?v={{current_version}}&a={{arch}}&b={{bundle_type}}",
       "https://u.example/x?v=1.0.2%2B7&a=x86_64&b=nsis"},
      {"https://u.example/%7B%7Btarget%7D%7D", "https://u.example/windows"},
      {"https://{{target}}.u.example/", "https://windows.u.example/"},
      {"https://u.example/{current_version}/{{unknown}}",
       "https://u.example/%7Bcurrent_version%7D/%7B%7Bunknown%7D%7D"},
  };
  for (const auto& [endpoint, expanded] : cases) {
    SCOPED_TRACE(endpoint);
    auto url = expand_endpoint(endpoint, values);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(*url, expanded);
  }
}

TEST(EndpointTest, FailsWithTheUrlParsersText) {
  const EndpointValues values{
      .current_version = "1.0.2", .target = "win dows", .arch = "x86_64", .bundle_type = "nsis"};
  // The first has no scheme and no base to resolve against; the second puts the space of `win
  // dows` into the host, where it is forbidden.
  for (std::string_view endpoint : {"latest.json", "https://{{target}}.example/"}) {
    SCOPED_TRACE(endpoint);
    auto url = expand_endpoint(endpoint, values);
    ASSERT_FALSE(url);
    EXPECT_FALSE(url.error().empty());
  }
}

}  // namespace
}  // namespace quelm::updater
