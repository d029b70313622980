// A raw TCP receipt printer for development without one: it listens on a loopback port, takes one
// job after the other (each connection is one stream of printer commands), and draws each receipt
// to a PNG in the output folder, with index.html listing them.
//   quelm-virtual-printer [--port N] [--out FOLDER] [--paper 58|80]
// Prints the path of each saved receipt on standard output; the listening address and failures
// go to standard error.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_error.hpp"
#include "print_job.hpp"
#include "receipt_folder.hpp"
#include "renderer.hpp"

namespace vp = quelm::virtual_printer;

namespace {

constexpr int kIdleSeconds = 60;

struct Options {
  std::uint16_t port = 9100;
  std::string folder = "receipts";
  vp::PaperWidth paper = vp::PaperWidth::Mm80;
};

quelm::Result<Options> parse_options(std::span<char*> arguments) {
  Options options;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string_view name = arguments[i];
    if (name == "--help") return quelm::failure("");
    if (i + 1 >= arguments.size()) return quelm::failure(fmt::format("{} needs a value", name));
    const std::string_view value = arguments[++i];
    if (name == "--port") {
      unsigned port = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (error != std::errc() || end != value.data() + value.size() || port > 65535) {
        return quelm::failure(fmt::format("not a port: {}", value));
      }
      options.port = static_cast<std::uint16_t>(port);
    } else if (name == "--out") {
      options.folder = value;
    } else if (name == "--paper") {
      if (value != "58" && value != "80") return quelm::failure("--paper is 58 or 80");
      options.paper = value == "58" ? vp::PaperWidth::Mm58 : vp::PaperWidth::Mm80;
    } else {
      return quelm::failure(fmt::format("unknown option {}", name));
    }
  }
  return options;
}

// The listening socket on 127.0.0.1; port 0 takes a free port.
quelm::Result<int> listen_on_loopback(std::uint16_t port) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return quelm::failure(quelm::platform::last_os_error_text());
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 8) != 0) {
    const std::string error = quelm::platform::last_os_error_text();
    close(listener);
    return quelm::failure(fmt::format("cannot listen on 127.0.0.1:{}: {}", port, error));
  }
  return listener;
}

std::uint16_t bound_port(int listener) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

void serve_job(int connection, vp::PrintJob& job) {
  // A client that stops sending without closing ends its job after a while, as a printer's
  // buffer timeout would.
  timeval idle{kIdleSeconds, 0};
  setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  const auto handle = [&](const vp::JobEvents& events) {
    // A host that has gone away misses its answer; the job goes on.
    if (!events.reply.empty()) {
      send(connection, events.reply.data(), events.reply.size(), MSG_NOSIGNAL);
    }
    for (const auto& path : events.saved) fmt::print("{}\n", path.string());
    std::fflush(stdout);
    for (const std::string& error : events.errors) {
      fmt::print(stderr, "quelm-virtual-printer: {}\n", error);
    }
  };
  std::vector<std::uint8_t> buffer(64 * 1024);
  while (true) {
    const ssize_t received = recv(connection, buffer.data(), buffer.size(), 0);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) break;
    handle(job.feed(std::span(buffer).first(static_cast<std::size_t>(received))));
  }
  handle(job.finish());
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(std::span(argv, static_cast<std::size_t>(argc)));
  if (!options) {
    const bool asked = options.error().empty();
    if (!asked) fmt::print(stderr, "quelm-virtual-printer: {}\n", options.error());
    fmt::print(asked ? stdout : stderr,
               "usage: quelm-virtual-printer [--port N] [--out FOLDER] [--paper 58|80]\n"
               "Listens on 127.0.0.1 (port 9100 unless given; 0 takes a free one) and saves\n"
               "each receipt as a PNG in FOLDER (./receipts unless given) with index.html.\n");
    return asked ? 0 : 2;
  }
  auto renderer = vp::Renderer::open(QUELM_VIRTUAL_PRINTER_FONT_FOLDER);
  auto folder = vp::ReceiptFolder::open(options->folder);
  auto listener = listen_on_loopback(options->port);
  for (const std::string* error :
       {renderer ? nullptr : &renderer.error(), folder ? nullptr : &folder.error(),
        listener ? nullptr : &listener.error()}) {
    if (error != nullptr) {
      fmt::print(stderr, "quelm-virtual-printer: {}\n", *error);
      return 1;
    }
  }
  fmt::print(stderr, "quelm-virtual-printer: listening on 127.0.0.1:{}, receipts in {}\n",
             bound_port(*listener), options->folder);
  std::fflush(stderr);
  while (true) {
    const int connection = accept4(*listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      fmt::print(stderr, "quelm-virtual-printer: {}\n", quelm::platform::last_os_error_text());
      return 1;
    }
    vp::PrintJob job(*renderer, *folder, options->paper);
    serve_job(connection, job);
    close(connection);
  }
}
