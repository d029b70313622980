#pragma once

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace quelm::updater {

// An absolute URL in the normalised form that a WHATWG URL parser serialises.
struct Url {
  std::string scheme;  // lower case, without the colon
  std::string host;    // serialised host; empty when the URL has none
  std::string href;    // the whole URL, serialised
};

// Parses an absolute URL (there is no base to resolve against). Covers what endpoints and package
// addresses use: the special schemes with their host forms (domain, IPv4 in every WHATWG spelling,
// IPv6), ports, dot segments, and the percent-encoding of user information, path, query and
// fragment; other schemes with an opaque host or an opaque path. Hosts with characters outside
// ASCII are refused instead of being converted to their international ASCII form.
Result<Url> parse_url(std::string_view text);

}  // namespace quelm::updater
