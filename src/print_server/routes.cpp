/*
 * Decides how each HTTP request to the print service is answered, without touching a printer.
 * handle_request() runs refusal() first, then matches method and target, and gives back a finished
 * reply, a task or a query. Whoever runs the task or query turns its outcome into a reply with
 * task_reply() or query_reply(). The one piece of shared state is the split header table, built on
 * first use and only read afterwards.
 */
#include "print_server/routes.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "print_server/job.hpp"
#include "print_server/request.hpp"
#include "text/ascii.hpp"
#include "text/json_text.hpp"
#include "text/unicode.hpp"

namespace quelm::print_server {
namespace {

constexpr std::string_view kNotFoundBody = R"({"error":"Not found"})";

// RESPONSE_HEADERS split at their colons, once.
const std::array<Header, RESPONSE_HEADERS.size()>& response_headers() {
  // Initialisation of a function-local static is thread-safe, which matters because the I/O thread
  // and the query threads all build replies.
  static const auto headers = [] {
    std::array<Header, RESPONSE_HEADERS.size()> split;
    for (std::size_t i = 0; i < RESPONSE_HEADERS.size(); ++i) {
      // "Access-Control-Allow-Origin: *" gives that name and the value "*". Every entry needs a
      // colon: without one, npos + 1 wraps to 0 and the whole line would become both name and
      // value.
      const auto colon = RESPONSE_HEADERS[i].find(':');
      split[i] =
          Header{text::trim_spaces_and_tabs(RESPONSE_HEADERS[i].substr(0, colon)),
                 std::string(text::trim_spaces_and_tabs(RESPONSE_HEADERS[i].substr(colon + 1)))};
    }
    return split;
  }();
  return headers;
}

// Only the service's own loopback names: a page of another site that has its name resolve to
// 127.0.0.1 (DNS rebinding) sends its own name in Host.
bool host_allowed(std::string_view host, std::uint16_t port) {
  // With port 3001, "localhost:3001" leaves the name "localhost". A Host without the port, or with
  // nothing before it, is turned down.
  const std::string suffix = fmt::format(":{}", port);
  if (host.size() <= suffix.size() || !host.ends_with(suffix)) return false;
  const std::string_view name = host.substr(0, host.size() - suffix.size());
  return name == "127.0.0.1" || text::equal_ignoring_case(name, "localhost");
}

// `why` goes into the JSON unescaped, so it must hold no quotes or backslashes. The reply carries
// only Content-Type, the last of RESPONSE_HEADERS; with no Access-Control-Allow-Origin, a browser
// keeps the body from the refused page.
Reply refuse(std::string_view why) {
  return Reply{.status = 403,
               .headers = {response_headers().back()},
               .body = fmt::format(R"({{"error":"{}"}})", why)};
}

// A body that is not UTF-8 is treated as empty, so the decoder reports it with its end-of-input
// text.
std::string_view body_text(const Request& request) {
  return text::is_valid_utf8(request.body) ? request.body : std::string_view{};
}

// A rejected job is answered like one that failed: 200 with the failure text.
Route rejected(const Request& request, std::string error) {
  return task_reply(request, PrintReply{.success = false, .error = std::move(error)});
}

// Uses the network target even when the request sets `usb`, and needs no data array.
Route test_connection(const Request& request, const Routing& routing) {
  auto decoded = decode_print_request(body_text(request));
  if (!decoded) return rejected(request, std::move(decoded.error()));
  return ConnectionTest{network_target(*decoded, routing.default_printer_host)};
}

// Decoder and system messages can contain quotes, so the text is escaped here instead of being
// formatted in as refuse() does.
Reply error_reply(const Request& request, unsigned status, std::string_view error) {
  std::string body = "{\"error\":";
  text::append_json_string(body, error);
  body += '}';
  return respond_json(status, std::move(body), request.origin);
}

// Only the target is checked, so a body without data is fine. Failures are 400 here, unlike in
// print().
Route printer_status(const Request& request, const Routing& routing) {
  auto decoded = decode_print_request(body_text(request));
  if (!decoded) return error_reply(request, 400, decoded.error());
  auto target = print_target(*decoded, routing.default_printer_host);
  if (!target) return error_reply(request, 400, target.error());
  return StatusQuery{std::move(*target)};
}

Route print(const Request& request, const Routing& routing) {
  auto decoded = decode_print_request(body_text(request));
  if (!decoded) return rejected(request, std::move(decoded.error()));
  auto job = build_print_job(std::move(*decoded), routing.default_printer_host);
  if (!job) return rejected(request, std::move(job.error()));
  return std::move(*job);
}

}  // namespace

// Echoes `allowed_origin` without checking it; refusal() must have passed the request first.
Reply respond_json(unsigned status, std::string body,
                   std::optional<std::string_view> allowed_origin) {
  const auto& fixed = response_headers();
  Reply reply{.status = status, .headers = {}, .body = std::move(body)};
  reply.headers.reserve(fixed.size() + 1);
  // Content-Type first: the reply starts with one, and setting it again keeps its place.
  reply.headers.push_back(fixed.back());
  for (std::size_t i = 0; i + 1 < fixed.size(); ++i) reply.headers.push_back(fixed[i]);
  if (allowed_origin) {
    // Index 1 is Access-Control-Allow-Origin, because it stands first in RESPONSE_HEADERS and
    // follows Content-Type here. Vary keeps a cache from giving one origin's reply to another.
    reply.headers[1].value = std::string(*allowed_origin);
    reply.headers.push_back(Header{"Vary", "Origin"});
  }
  return reply;
}

// A missing Host or Origin passes; only a wrong one is refused. Origins are compared byte for
// byte, and Host is judged first.
std::optional<Reply> refusal(const Request& request, const Routing& routing) {
  if (request.host && !host_allowed(*request.host, routing.port)) return refuse("Host not allowed");
  if (request.origin && std::ranges::find(routing.allowed_origins, *request.origin) ==
                            routing.allowed_origins.end()) {
    return refuse("Origin not allowed");
  }
  return std::nullopt;
}

// Must agree with handle_request(): a route that yields a task or query but is not listed here
// lands in AtOnce, where the service's std::get<Reply> would throw.
Lane lane_of(const Request& request) {
  if (request.method == Method::Post && (request.target == "/print" || request.target == "/test")) {
    return Lane::Printers;
  }
  if ((request.method == Method::Post && request.target == "/status") ||
      (request.method == Method::Get && request.target == "/printers")) {
    return Lane::Queries;
  }
  return Lane::AtOnce;
}

Route handle_request(const Request& request, const Routing& routing) {
  if (auto refused = refusal(request, routing)) return std::move(*refused);
  const auto respond = [&](unsigned status, std::string body) {
    return respond_json(status, std::move(body), request.origin);
  };

  // A preflight is accepted for any target, but only after refusal(), so a page of a foreign
  // origin gets 403 instead.
  if (request.method == Method::Options) return respond(204, {});
  if (request.method == Method::Post && request.target == "/test") {
    return test_connection(request, routing);
  }
  if (request.method == Method::Post && request.target == "/print") {
    return print(request, routing);
  }
  if (request.method == Method::Post && request.target == "/status") {
    return printer_status(request, routing);
  }
  if (request.method == Method::Get && request.target == "/printers") return PrinterListQuery{};
  if (request.method == Method::Get && request.target == "/health") {
    return respond(200, fmt::format(R"({{"status":"ok","version":"{}"}})", SERVICE_VERSION));
  }
  // A known target with the wrong method, such as GET /print, ends here too.
  return respond(404, std::string(kNotFoundBody));
}

Reply task_reply(const Request& request, const PrintReply& outcome) {
  return respond_json(200, to_json(outcome), request.origin);
}

// A successful answer is already JSON and is sent unchanged.
Reply query_reply(const Request& request, const Result<std::string>& answer) {
  if (!answer) return error_reply(request, 500, answer.error());
  return respond_json(200, *answer, request.origin);
}

}  // namespace quelm::print_server
