#include "print_server/service.hpp"

#include <fmt/format.h>

#include <thread>
#include <vector>

#include "config/build_values.hpp"
#include "platform/diagnostics.hpp"
#include "print_server/routes.hpp"

namespace quelm::print_server {
namespace {

// The site's printer for requests that name no host, fixed when the program is built.
constexpr std::string_view DEFAULT_PRINTER_HOST = config::build_values::kDefaultPrinterHost;

constexpr std::string_view kInternalErrorBody = R"({"error":"Internal error"})";

// Printer queries answered at once; a query past these waits for a free thread.
constexpr std::size_t kQueryThreads = 4;

Routing routing_of(const ServiceSettings& settings, std::uint16_t port) {
  return Routing{.port = port,
                 .default_printer_host = settings.default_printer_host,
                 .allowed_origins = settings.allowed_origins};
}

}  // namespace

ServiceSettings built_in_settings() {
  ServiceSettings settings;
  settings.default_printer_host = DEFAULT_PRINTER_HOST;
  for (std::string_view origin : config::build_values::kAllowedOrigins) {
    settings.allowed_origins.emplace_back(origin);
  }
  return settings;
}

PrintService::PrintService(std::shared_ptr<const ServiceSettings> settings,
                           std::unique_ptr<HttpServer> server)
    : settings_(std::move(settings)),
      server_(std::move(server)),
      in_use_(std::make_unique<PrintersInUse>()) {}
PrintService::PrintService(PrintService&&) noexcept = default;
PrintService& PrintService::operator=(PrintService&&) noexcept = default;
PrintService::~PrintService() = default;

Result<PrintService> PrintService::open(ServiceSettings settings) {
  auto shared = std::make_shared<const ServiceSettings>(std::move(settings));
  // Refusals and everything that needs no printer are answered on the I/O thread, so that a job
  // waiting on a printer never makes the service look dead.
  Screening screening{
      .head = [shared](const Request& head,
                       std::uint16_t port) { return refusal(head, routing_of(*shared, port)); },
      .lane = [](const Request& request) { return lane_of(request); },
      .at_once =
          [shared](const Request& request, std::uint16_t port) {
            // Only the other lanes' requests yield a task or a query, so this is always a reply.
            return std::get<Reply>(handle_request(request, routing_of(*shared, port)));
          }};
  auto server = HttpServer::open(shared->listen_address, shared->limits, std::move(screening));
  if (!server) return failure(server.error());
  return PrintService(std::move(shared), std::move(*server));
}

std::uint16_t PrintService::port() const { return server_->port(); }

void PrintService::run() {
  const Routing routing = routing_of(*settings_, server_->port());
  // Printer queries have threads of their own: asking a printer that does not answer takes a
  // couple of seconds, and must neither wait behind a job nor hold up other pages' queries.
  std::vector<std::jthread> query_threads;
  for (std::size_t i = 0; i < kQueryThreads; ++i) {
    query_threads.emplace_back([this, &routing] { serve(Lane::Queries, routing); });
  }
  serve(Lane::Printers, routing);
}

void PrintService::serve(Lane lane, const Routing& routing) {
  while (auto request = server_->next(lane)) {
    try {
      Reply reply;
      try {
        const Request view = request->view();
        Route route = handle_request(view, routing);
        if (const auto* task = std::get_if<PrinterTask>(&route)) {
          // Tasks run only on the job loop, so that printers are used one request at a time.
          const auto claim = in_use_->claim(*task);
          reply = task_reply(view, run_printer_task(*task));
        } else if (const auto* query = std::get_if<PrinterQuery>(&route)) {
          reply = query_reply(view, run_printer_query(*query, *in_use_));
        } else {
          reply = std::move(std::get<Reply>(route));
        }
      } catch (const std::exception&) {
        // A job that could not be held in memory, say: this request fails, the service goes on.
        reply = respond_json(500, std::string(kInternalErrorBody), request->origin);
      }
      server_->send(*request, std::move(reply));
    } catch (const std::exception&) {
      // Not even the reply could be made; the request's connection closes as it goes.
    }
  }
}

void PrintService::stop() { server_->stop(); }

bool PrintService::drain(std::chrono::milliseconds limit) { return server_->drain(limit); }

void ServiceControl::run(PrintService service) {
  std::shared_ptr<PrintService> running;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    running = service_ = std::make_shared<PrintService>(std::move(service));
    if (draining_) running->drain(std::chrono::milliseconds::zero());
  }
  running->run();
  std::lock_guard lock(mutex_);
  service_.reset();
}

bool ServiceControl::drain(std::chrono::milliseconds limit) {
  std::shared_ptr<PrintService> running;
  {
    std::lock_guard lock(mutex_);
    draining_ = true;
    running = service_;
  }
  return !running || running->drain(limit);
}

void ServiceControl::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  if (service_) service_->stop();
}

void serve(ServiceControl& control) {
  auto service = PrintService::open(built_in_settings());
  if (!service) {
    platform::write_diagnostic_line("[print_server] no pudo escuchar en 3001: " + service.error());
    return;
  }
  platform::write_diagnostic_line(
      fmt::format("[print_server] escuchando en http://127.0.0.1:3001 ({})", SERVICE_VERSION));
  control.run(std::move(*service));
}

void serve() {
  ServiceControl control;
  serve(control);
}

}  // namespace quelm::print_server
