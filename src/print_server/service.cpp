#include "print_server/service.hpp"

#include <fmt/format.h>

#include "config/build_values.hpp"
#include "platform/diagnostics.hpp"
#include "print_server/http_server.hpp"
#include "print_server/routes.hpp"

namespace quelm::print_server {
namespace {

// The site's printer for requests that name no host, fixed when the program is built.
constexpr std::string_view DEFAULT_PRINTER_HOST = config::build_values::kDefaultPrinterHost;

}  // namespace

ServiceSettings built_in_settings() {
  ServiceSettings settings;
  settings.default_printer_host = DEFAULT_PRINTER_HOST;
  for (std::string_view origin : config::build_values::kAllowedOrigins) {
    settings.allowed_origins.emplace_back(origin);
  }
  return settings;
}

PrintService::PrintService(ServiceSettings settings, std::unique_ptr<HttpServer> server)
    : settings_(std::move(settings)), server_(std::move(server)) {}
PrintService::PrintService(PrintService&&) noexcept = default;
PrintService& PrintService::operator=(PrintService&&) noexcept = default;
PrintService::~PrintService() = default;

Result<PrintService> PrintService::open(ServiceSettings settings) {
  auto server = HttpServer::open(settings.listen_address);
  if (!server) return failure(server.error());
  return PrintService(std::move(settings), std::move(*server));
}

std::uint16_t PrintService::port() const { return server_->port(); }

void PrintService::run() {
  const std::uint16_t port = server_->port();
  while (auto request = server_->next()) {
    server_->send(*request, handle_request(request->view(), settings_, port));
  }
}

void PrintService::stop() { server_->stop(); }

void serve() {
  auto service = PrintService::open(built_in_settings());
  if (!service) {
    platform::write_diagnostic_line("[print_server] no pudo escuchar en 3001: " + service.error());
    return;
  }
  platform::write_diagnostic_line(
      fmt::format("[print_server] escuchando en http://127.0.0.1:3001 ({})", SERVICE_VERSION));
  service->run();
}

}  // namespace quelm::print_server
