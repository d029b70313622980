#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "print_server/job.hpp"

namespace quelm::print_server {

// The version that GET /health reports.
inline constexpr std::string_view SERVICE_VERSION = "desktop-1.0.0";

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

// What the routes need to know of the service, borrowed from its settings for one call.
struct Routing {
  // The port the service listens on, which the Host header must name.
  std::uint16_t port = 0;
  // The printer of requests that name no host.
  std::string_view default_printer_host{};
  // Origins whose pages may call the service; a request with any other Origin is refused.
  std::span<const std::string> allowed_origins{};
};

// The route's answer: a reply to send as it is, a task for the printers whose outcome becomes
// the reply through task_reply(), or a query whose answer becomes the reply through query_reply().
using Route = std::variant<Reply, PrinterTask, PrinterQuery>;

// Where a request is answered: at once (refusals, health, preflights, everything that is not
// found), on the job loop that uses the printers one request at a time (print jobs and connection
// tests), or on the query threads beside it (a printer's state, the installed printers), so that a
// stuck job never keeps a page from learning that its printer is stuck.
enum class Lane { AtOnce, Printers, Queries };

// A reply with the given status and JSON body and the service's headers: Content-Type, then the
// Access-Control headers. `allowed_origin` replaces "*" when the request came from a page of an
// allowed origin (and adds Vary: Origin).
Reply respond_json(unsigned status, std::string body,
                   std::optional<std::string_view> allowed_origin = std::nullopt);

// The 403 reply to a request whose Host is not the service's own loopback name or whose Origin is
// not allowed; nothing when it may be answered. Reads only the head, so it can be asked before the
// body arrives.
std::optional<Reply> refusal(const Request& request, const Routing& routing);

// The lane of a request, from its method and target alone.
Lane lane_of(const Request& request);

// Routes one request without doing anything: no I/O, no waiting. A print job or connection test
// that passed its checks comes back as a task for the caller to run, a status or printer list
// request as a query; every other request, refusals and rejected jobs included, comes back as its
// reply. A status request whose body is no valid request is answered 400 {"error": text}.
Route handle_request(const Request& request, const Routing& routing);

// The reply to a request whose task ran with the given outcome.
Reply task_reply(const Request& request, const PrintReply& outcome);

// The reply to a request whose query was answered with the given JSON document, or 500
// {"error": text} when the printers could not be asked at all.
Reply query_reply(const Request& request, const Result<std::string>& answer);

}  // namespace quelm::print_server
