#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace quelm::url {

// An absolute URL in the normalised form that a WHATWG URL parser serialises.
struct Url {
  std::string scheme;  // lower case, without the colon
  std::string host;    // serialised host (an IPv6 address in brackets); empty when the URL has none
  // The port written in the URL; none when it was left out or is the scheme's default, as the
  // serialised URL leaves it out too.
  std::optional<std::uint16_t> port;
  // Whether a user name or password is written before the host.
  bool includes_credentials = false;
  // The serialised path, or the opaque path of a URL that has no hierarchy; "/." that the
  // serialiser may put before a host-less path that starts with "//" is not part of it.
  std::string path;
  std::string href;  // the whole URL, serialised
};

// Parses an absolute URL (there is no base to resolve against). Covers what endpoints and package
// addresses use: the special schemes with their host forms (domain, IPv4 in every WHATWG spelling,
// IPv6), ports, dot segments, and the percent-encoding of user information, path, query and
// fragment; other schemes with an opaque host or an opaque path. Hosts with characters outside
// ASCII are refused instead of being converted to their international ASCII form.
Result<Url> parse_url(std::string_view text);

}  // namespace quelm::url
