#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "print_server/http_server.hpp"

namespace quelm::print_server {

inline constexpr std::string_view LISTEN_ADDRESS = "127.0.0.1:3001";

// What the service is built with. The program passes built_in_settings(); tests and benchmarks
// pass their own (a port of 0 and a loopback default printer).
struct ServiceSettings {
  std::string listen_address{LISTEN_ADDRESS};
  // The printer of requests that name no host.
  std::string default_printer_host{};
  // Origins whose pages may call the service. A request with any other Origin header is refused,
  // so that an arbitrary web page cannot print on, or probe, the printers of the user's network.
  std::vector<std::string> allowed_origins{};
  ServiceLimits limits{};
};

ServiceSettings built_in_settings();

// The print service: a listener whose I/O thread answers what needs no printer at once, and the
// loop that runs print jobs and connection tests one at a time.
class PrintService final {
 public:
  // Listens on settings.listen_address. The failure text is the system's.
  static Result<PrintService> open(ServiceSettings settings);

  PrintService(PrintService&&) noexcept;
  PrintService& operator=(PrintService&&) noexcept;
  ~PrintService();

  // The port listened on (useful when the settings asked for port 0).
  std::uint16_t port() const;

  // Runs print jobs and connection tests in arrival order, each to the end (reply included)
  // before the next, and answers printer queries beside them on threads of their own, until
  // stop() is called or the listener fails.
  void run();

  // Makes run() return. May be called from any thread.
  void stop();

  // Takes no more print jobs or connection tests (they get the 503 busy reply) and waits until
  // the one running and those waiting have had their replies written, or `limit` has passed;
  // true when they have. run() goes on answering. May be called from any thread.
  bool drain(std::chrono::milliseconds limit);

 private:
  PrintService(std::shared_ptr<const ServiceSettings> settings, std::unique_ptr<HttpServer> server);
  // Answers the requests of one lane until the server stops.
  void serve(Lane lane, const Routing& routing);
  std::shared_ptr<const ServiceSettings> settings_;
  std::unique_ptr<HttpServer> server_;
  std::unique_ptr<PrintersInUse> in_use_;
};

// The print service as the program holds it: run on a thread of its own, and reached from another
// thread (the update task) that must let its jobs finish before the process ends. Thread-safe.
class ServiceControl final {
 public:
  // Runs `service` on the calling thread until stop() or until its listener fails.
  void run(PrintService service);

  // PrintService::drain() on the running service. True when no service runs; a service that
  // starts afterwards takes no print jobs.
  bool drain(std::chrono::milliseconds limit);

  // Makes run() return, now or as soon as it starts.
  void stop();

 private:
  std::mutex mutex_;
  std::shared_ptr<PrintService> service_;
  bool draining_ = false;
  bool stopped_ = false;
};

// Runs the print service on the calling thread with the built-in settings, through `control`.
// Writes the listening line, or the listen-failure line and returns; otherwise returns only if
// the listener fails.
void serve(ServiceControl& control);
void serve();

}  // namespace quelm::print_server
