#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "print_server/service.hpp"

namespace quelm::print_server {

// The five header lines added to every reply of the service, in this order.
inline constexpr std::array<std::string_view, 5> RESPONSE_HEADERS = {
    "Access-Control-Allow-Origin: *",
    "Access-Control-Allow-Methods: POST, GET, OPTIONS",
    "Access-Control-Allow-Headers: Content-Type",
    "Access-Control-Allow-Private-Network: true",
    "Content-Type: application/json",
};

enum class Method { Get, Head, Post, Options, Other };

// One request as the HTTP layer received it. The target is compared byte for byte.
struct Request {
  Method method = Method::Other;
  std::string_view target{};
  std::optional<std::string_view> origin{};
  std::optional<std::string_view> host{};
  std::string_view body{};
};

struct Header {
  std::string_view name;
  std::string value;
};

// What the service decides of a reply; the HTTP layer adds Server, Date and the framing.
struct Reply {
  unsigned status = 200;
  std::vector<Header> headers;
  std::string body;
};

// A reply with the given status and JSON body and the service's headers: Content-Type, then the
// Access-Control headers. `allowed_origin` replaces "*" when the request came from a page of an
// allowed origin (and adds Vary: Origin).
Reply respond_json(unsigned status, std::string body,
                   std::optional<std::string_view> allowed_origin = std::nullopt);

// The 403 reply to a request whose Host is not the service's own loopback name or whose Origin is
// not allowed; nothing when it may be answered. Reads only the head, so it can be asked before the
// body arrives.
std::optional<Reply> refusal(const Request& request, const ServiceSettings& settings,
                             std::uint16_t port);

// Whether the request runs a print job or a connection test, which take their turn at the
// printers; every other request is answered at once.
bool uses_printers(const Request& request);

// Routes one request and runs what it asks for (a print job, a connection test), then yields the
// reply. `port` is the port the service listens on, which the Host header must name.
Reply handle_request(const Request& request, const ServiceSettings& settings, std::uint16_t port);

}  // namespace quelm::print_server
