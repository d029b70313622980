#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "print_server/service.hpp"
#include "support/loopback.hpp"

namespace quelm::testing {

// A print service on a free loopback port, its default printer on loopback, run on a thread of
// its own until stop() or the end of the object.
class RunningService {
 public:
  RunningService() {
    using print_server::PrintService, print_server::ServiceSettings;
    auto opened = PrintService::open(ServiceSettings{.listen_address = "127.0.0.1:0",
                                                     .default_printer_host = "127.0.0.1",
                                                     .allowed_origins = {}});
    if (!opened) throw std::runtime_error(opened.error());
    service_.emplace(std::move(*opened));
    runner_ = std::thread([this] { service_->run(); });
  }
  ~RunningService() { stop(); }
  RunningService(const RunningService&) = delete;
  RunningService& operator=(const RunningService&) = delete;

  // The body of the reply to POST /print with `body`.
  std::string post_print(std::string_view body) const {
    return round_trip(service_->port(),
                      "POST /print HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + std::string(body))
        .body;
  }

  void stop() {
    if (!service_) return;
    service_->stop();
    runner_.join();
    service_.reset();
  }

 private:
  std::optional<print_server::PrintService> service_;
  std::thread runner_;
};

}  // namespace quelm::testing
