/*
 * Runs parse_url over tables of URL texts, without any network or shared state. Accepted texts are
 * checked twice: by their serialised form, which is parsed again to show that it no longer
 * changes, and by the components read out of them. A last list holds texts that must give an error
 * instead of a URL. Each row is traced with its own text, so a failure names the input.
 */
#include "url/url.hpp"

#include <gtest/gtest.h>

namespace quelm::url {
namespace {

TEST(UrlTest, SerialisesTheNormalisedForm) {
  struct Case {
    std::string_view text;
    std::string_view href;
    std::string_view scheme;
  };
  // Dot segments count in encoded form too: in /a/%2e%2E/b/. the second segment removes a and the
  // last dot leaves a trailing slash, giving /b/. Short IPv4 forms are filled out: in 0x7f.1 the
  // last part covers three bytes, and 2130706433 is 0x7F000001, so both become 127.0.0.1.
  const Case cases[] = {
      {"https://updates.quelm.example/latest.json", "https://updates.quelm.example/latest.json",
       "https"},
      {"HTTPS://Updates.QUELM.example:443/a/./b/../latest.json",
       "https://updates.quelm.example/a/latest.json", "https"},
      {"https://h/{{current_version}}/x?t={{target}}#{f}",
       "https://h/%7B%7Bcurrent_version%7D%7D/x?t={{target}}#{f}", "https"},
      {"https://h", "https://h/", "https"},
      {"http://h:80/p q", "http://h/p%20q", "http"},
      {"http://h:8080/\xC3\xA4?\xC3\xA4", "http://h:8080/%C3%A4?%C3%A4", "http"},
      {"https://h/%7b%zz", "https://h/%7b%zz", "https"},
      {"https://user:pa ss@h/", "https://user:pa%20ss@h/", "https"},
      {"https://user:@h/", "https://user@h/", "https"},
      {"https:\\\\h\\a\\b", "https://h/a/b", "https"},
      {"https:h/x", "https://h/x", "https"},
      {" https://h/\tx \n", "https://h/x", "https"},
      {"https://h/a/%2e%2E/b/.", "https://h/b/", "https"},
      {"https://h/..", "https://h/", "https"},
      {"https://h?q='x' y", "https://h/?q=%27x%27%20y", "https"},
      {"https://h/#a b`", "https://h/#a%20b%60", "https"},
      {"https://0x7f.1/", "https://127.0.0.1/", "https"},
      {"https://2130706433/", "https://127.0.0.1/", "https"},
      {"https://127.0.0.1.:8443/", "https://127.0.0.1:8443/", "https"},
      {"https://%48ost/", "https://host/", "https"},
      {"https://[0:0:0:0:0:0:0:1]:8443/", "https://[::1]:8443/", "https"},
      {"https://[2001:DB8::1:0:0:1]/", "https://[2001:db8::1:0:0:1]/", "https"},
      {"https://[::ffff:127.0.0.1]/", "https://[::ffff:7f00:1]/", "https"},
      {"mailto:a@b.example?subject=x y", "mailto:a@b.example?subject=x%20y", "mailto"},
      {"foo://H/x/../y", "foo://H/y", "foo"},
      // A host-less path that starts with an empty segment keeps reading as a path.
      {"foo:/.//p", "foo:/.//p", "foo"},
      {"foo:/a/..//p", "foo:/.//p", "foo"},
      {"file:///C:/x", "file:///C:/x", "file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_url(c.text);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->href, c.href);
    EXPECT_EQ(url->scheme, c.scheme);
    // The normalised form is a fixed point.
    auto again = parse_url(url->href);
    ASSERT_TRUE(again) << again.error();
    // An escape must survive the second parse: were the percent sign encoded again, /p%20q would
    // turn into /p%2520q.
    EXPECT_EQ(again->href, url->href);
  }
}

TEST(UrlTest, ReadsHostPortAndPath) {
  struct Case {
    std::string_view text;
    std::string_view host;
    std::optional<std::uint16_t> port;
    std::string_view path;
    // Defaults to false so that rows without credentials can leave it out. A password alone sets
    // it, while an empty part before the @ does not.
    bool includes_credentials = false;
  };
  // A port is dropped only when it is the default of its own scheme: 443 disappears under https
  // but stays under http. Port 0 is a value, distinct from no port.
  const Case cases[] = {
      {"https://h", "h", std::nullopt, "/"},
      {"https://u:p@H:8443/a/../b?q#f", "h", 8443, "/b", true},
      {"https://:p@h/", "h", std::nullopt, "/", true},
      {"https://@h/", "h", std::nullopt, "/"},
      {"https://h:443/x", "h", std::nullopt, "/x"},
      {"http://h:443/", "h", 443, "/"},
      {"http://h:0/", "h", 0, "/"},
      {"https://[::1]:65535/", "[::1]", 65535, "/"},
      {"quelm://localhost", "localhost", std::nullopt, ""},
      {"quelm://localhost:7/a%20b/?x", "localhost", 7, "/a%20b/"},
      {"foo:/a/..//p", "", std::nullopt, "//p"},
      {"mailto:a@b.example?s", "", std::nullopt, "a@b.example"},
      {"file://localhost/C:/x", "", std::nullopt, "/C:/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_url(c.text);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->includes_credentials, c.includes_credentials);
  }
}

TEST(UrlTest, RefusesWhatIsNotAnAbsoluteUrl) {
  // Several rows sit just past a bound: 0x100000000 is one more than 32 bits hold, 256 is one more
  // than a byte holds, and the long IPv6 text has nine groups. The literal with \xBC is split
  // because the following c would be read as another hex digit.
  for (std::string_view text :
       {"", "latest.json", "/latest.json", "1https://h/", "https://", "https://h:99999/",
        "https://h:8a/", "https://exa mple/", "https://a<b/", "https://%zz/", "https://[::1/",
        "https://[1:2:3:4:5:6:7:8:9]/", "https://[::1::]/", "https://1.2.3.256/",
        "https://0x100000000/", "https://1.2.3.4.5/",
        "https://b\xC3\xBC"
        "cher.example/",
        "https://user@/"}) {
    SCOPED_TRACE(text);
    auto url = parse_url(text);
    EXPECT_FALSE(url) << url->href;
  }
}

}  // namespace
}  // namespace quelm::url
