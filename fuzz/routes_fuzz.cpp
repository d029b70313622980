// The print service's route function on raw requests. The input reads like a request head:
//
//   POST /print
//   Origin: https://app.quelm.example
//   Host: 127.0.0.1:3001
//
//   {"data":[65],"port":9}
//
// The first line gives the method and the target; then "Origin:" and "Host:" lines until an empty
// line (other lines are ignored); the rest is the body. The route function only decides: a print
// job or connection test comes back as a task, which is checked here and never run, so nothing
// reaches the network or the spooler.
#include <nlohmann/json.hpp>
#include <string>

#include "check.hpp"
#include "print_server/routes.hpp"
#include "text/unicode.hpp"

using quelm::fuzz::require;
namespace ps = quelm::print_server;

namespace {

constexpr std::uint16_t kPort = 3001;

std::string_view take_line(std::string_view& text) {
  const auto end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

ps::Method method_named(std::string_view name) {
  if (name == "GET") return ps::Method::Get;
  if (name == "HEAD") return ps::Method::Head;
  if (name == "POST") return ps::Method::Post;
  if (name == "OPTIONS") return ps::Method::Options;
  return ps::Method::Other;
}

std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
  if (!line.starts_with(name)) return std::nullopt;
  line.remove_prefix(name.size());
  while (line.starts_with(' ')) line.remove_prefix(1);
  return line;
}

ps::Request read_request(std::string_view text) {
  ps::Request request;
  const std::string_view first = take_line(text);
  const auto space = first.find(' ');
  request.method = method_named(first.substr(0, space));
  if (space != std::string_view::npos) request.target = first.substr(space + 1);
  while (!text.empty()) {
    const std::string_view line = take_line(text);
    if (line.empty()) break;
    if (auto origin = header_value(line, "Origin:")) request.origin = origin;
    if (auto host = header_value(line, "Host:")) request.host = host;
  }
  request.body = text;
  return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::string> allowed_origins = {"https://app.quelm.example"};
  static const ps::Routing routing{
      .port = kPort, .default_printer_host = "127.0.0.1", .allowed_origins = allowed_origins};
  const ps::Request request = read_request(quelm::fuzz::as_text(data, size));
  ps::Route route = ps::handle_request(request, routing);
  if (const auto* task = std::get_if<ps::PrinterTask>(&route)) {
    require(ps::lane_of(request) == ps::Lane::Printers,
            "only print jobs and connection tests yield a task");
    if (const auto* job = std::get_if<ps::PrintJob>(task)) {
      require(!job->data.empty() && job->copies >= 1 && job->retries <= 5,
              "a print job passed its checks");
    }
    // The reply its outcome would get, as the job loop makes it.
    route = ps::task_reply(request, ps::PrintReply{.success = false, .error = "\"x\"\n"});
  } else if (const auto* query = std::get_if<ps::PrinterQuery>(&route)) {
    require(ps::lane_of(request) == ps::Lane::Queries, "only printer queries yield a query");
    if (const auto* status = std::get_if<ps::StatusQuery>(query)) {
      if (const auto* usb = std::get_if<ps::UsbTarget>(&status->target)) {
        require(!usb->printer_name.empty(), "a USB-mode status names its printer");
      }
    }
    // The reply a failed listing would get, as the query threads make it.
    route = ps::query_reply(request, quelm::failure("\"x\"\n\xff"));
  }
  const ps::Reply& reply = std::get<ps::Reply>(route);

  require(reply.status >= 200 && reply.status < 600, "a reply has an HTTP status");
  require(quelm::text::is_valid_utf8(reply.body), "a reply body is UTF-8");
  if (reply.status == 204) {
    require(reply.body.empty(), "a 204 has no body");
  } else {
    require(nlohmann::json::accept(reply.body), "a reply body is JSON");
  }
  for (const ps::Header& header : reply.headers) {
    require(header.value.find_first_of("\r\n") == std::string::npos,
            "a header value cannot end its line");
  }
  return 0;
}
