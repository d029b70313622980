// The URL parser: whatever it accepts, it writes in a form that reads back as the same URL.
#include <string>

#include "check.hpp"
#include "url/url.hpp"

using quelm::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto url = quelm::url::parse_url(quelm::fuzz::as_text(data, size));
  if (!url) return 0;
  const auto again = quelm::url::parse_url(url->href);
  require(again.has_value(), "a parsed URL's href parses");
  require(again->href == url->href, "a parsed URL's href parses to itself");
  require(again->scheme == url->scheme && again->host == url->host,
          "a parsed URL's href keeps its scheme and host");
  return 0;
}
