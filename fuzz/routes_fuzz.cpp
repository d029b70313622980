// The print service's route function on raw requests. The input reads like a request head:
//
//   POST /print
//   Origin: https://app.quelm.example
//   Host: 127.0.0.1:3001
//
//   {"data":[65],"port":9}
//
// The first line gives the method and the target; then "Origin:" and "Host:" lines until an empty
// line (other lines are ignored); the rest is the body. POST /print and POST /test run real jobs
// and connection tests on hosts and ports the input chooses, so this program refuses to run unless
// the only network interface is loopback (scripts/fuzz.sh runs it under `unshare -rn`), where
// every connection is refused at once.
#include <net/if.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "check.hpp"
#include "print_server/routes.hpp"
#include "text/unicode.hpp"

using quelm::fuzz::require;
namespace ps = quelm::print_server;

// The job loop pauses 250 ms between attempts; every attempt fails at once here, so the pauses
// would only bring the fuzzer down to a few inputs a second. This definition takes the C library's
// place for the whole program (the standard library's sleep_for calls it), so nothing here waits.
extern "C" int nanosleep(const struct timespec*, struct timespec*) { return 0; }

namespace {

constexpr std::uint16_t kPort = 3001;

bool only_loopback() {
  struct if_nameindex* interfaces = if_nameindex();
  if (interfaces == nullptr) return false;
  bool only_lo = true;
  for (const auto* i = interfaces; i->if_index != 0; ++i) {
    if (std::string_view(i->if_name) != "lo") only_lo = false;
  }
  if_freenameindex(interfaces);
  return only_lo;
}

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

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!only_loopback()) {
    std::fputs("fuzz_routes: run it in a network namespace with only loopback (scripts/fuzz.sh)\n",
               stderr);
    std::exit(2);
  }
  // A USB job goes to the system's spooler. On Linux that is CUPS, which the network namespace does
  // not fence off (its socket is a file): a scheduler socket that does not exist fails every job
  // at once, before a generated printer name, or the default printer it falls back to, sees a
  // byte. On Windows the job starts powershell.exe from PATH; with nothing on PATH it fails at
  // launch.
  setenv("CUPS_SERVER", "/nonexistent/cups.sock", 1);
  setenv("PATH", "/nonexistent", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ps::ServiceSettings settings{
      .listen_address = "127.0.0.1:0",
      .default_printer_host = "127.0.0.1",
      .allowed_origins = {"https://app.quelm.example"},
  };
  const ps::Request request = read_request(quelm::fuzz::as_text(data, size));
  const ps::Reply reply = ps::handle_request(request, settings, kPort);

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
