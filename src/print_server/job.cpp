/*
 * Carries out what the service asks of its printers: tasks that send or probe, and queries that
 * only read state. A task runs on the calling thread, pauses included, and reports failure in its
 * PrintReply, while a query yields JSON text. The two sides meet in PrintersInUse:
 * run_printer_task makes no claim itself, so its caller must hold one around the run for a status
 * query to see the printer as busy. The claim list points into the tasks, which must stay alive
 * and in place until their claims end.
 */
#include "print_server/job.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "print_server/network.hpp"
#include "print_server/spooler.hpp"
#include "text/ascii.hpp"

namespace quelm::print_server {
namespace {

using namespace std::chrono_literals;
constexpr auto kPauseBetweenCopies = 500ms;
constexpr auto kPauseBetweenAttempts = 250ms;

// std::visit picks the transport through the overload for the target's type. The job is held by
// reference and must outlive this object.
struct SendAttempt {
  const PrintJob& job;
  Result<void> operator()(const UsbTarget& target) const {
    return send_spooler(target.printer_name, job.data);
  }
  Result<void> operator()(const NetworkTarget& target) const {
    return send_network(target.host, target.port, job.data);
  }
};

}  // namespace

std::string to_json(const PrintReply& reply) {
  if (reply.success) return R"({"success":true})";
  std::string text = R"({"success":false,"error":")";
  text.reserve(text.size() + reply.error.size() + 2);
  for (char c : reply.error) {
    // A double quote becomes an apostrophe so that it cannot end the string. Backslashes and
    // control characters are escaped so that the reply stays valid JSON whatever the text holds.
    switch (c) {
      case '"':
        text.push_back('\'');
        break;
      case '\\':
        text += "\\\\";
        break;
      case '\n':
        text += "\\n";
        break;
      case '\r':
        text += "\\r";
        break;
      case '\t':
        text += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          text += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          text.push_back(c);
        }
    }
  }
  text += "\"}";
  return text;
}

PrintReply run_print_job(const PrintJob& job) {
  const SendAttempt send{job};
  std::string last_error;
  // With zero copies nothing is sent and the reply is a success.
  for (std::uint32_t copy = 0; copy < job.copies; ++copy) {
    bool sent = false;
    // The <= adds the first attempt to the retries: with retries 2 there are up to three sends and
    // two pauses, none after the last.
    for (std::uint32_t attempt = 0; attempt <= job.retries; ++attempt) {
      auto result = std::visit(send, job.target);
      if (result) {
        sent = true;
        break;
      }
      last_error = std::move(result.error());
      if (attempt < job.retries) std::this_thread::sleep_for(kPauseBetweenAttempts);
    }
    // Copies already sent stay sent; the reply doesn't say how many there were.
    if (!sent) return PrintReply{.success = false, .error = std::move(last_error)};
    if (copy + 1 < job.copies) std::this_thread::sleep_for(kPauseBetweenCopies);
  }
  return PrintReply{};
}

PrintReply run_printer_task(const PrinterTask& task) {
  if (const auto* job = std::get_if<PrintJob>(&task)) return run_print_job(*job);
  const NetworkTarget& target = std::get<ConnectionTest>(task).target;
  if (!probe_network(target.host, target.port)) {
    return PrintReply{.success = false, .error = "Timeout: impresora no responde"};
  }
  return PrintReply{};
}

PrintersInUse::Claim::~Claim() {
  if (target_ == nullptr) return;
  std::lock_guard lock(owner_->mutex_);
  // Compares addresses, not host and port, so another task's claim on the same printer survives.
  std::erase(owner_->targets_, target_);
}

PrintersInUse::Claim PrintersInUse::claim(const PrinterTask& task) {
  const NetworkTarget* target = std::visit(
      [](const auto& item) -> const NetworkTarget* {
        if constexpr (std::is_same_v<std::decay_t<decltype(item)>, ConnectionTest>) {
          return &item.target;
        } else {
          // Null for a USB target, which leaves the claim empty and its destructor idle.
          return std::get_if<NetworkTarget>(&item.target);
        }
      },
      task);
  if (target != nullptr) {
    std::lock_guard lock(mutex_);
    targets_.push_back(target);
  }
  return Claim(this, target);
}

bool PrintersInUse::contains(const NetworkTarget& target) const {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(targets_, [&](const NetworkTarget* used) {
    return used->port == target.port && text::equal_ignoring_case(used->host, target.host);
  });
}

Result<std::string> run_printer_query(const PrinterQuery& query, const PrintersInUse& in_use) {
  if (std::holds_alternative<PrinterListQuery>(query)) {
    auto printers = installed_printers();
    if (!printers) return failure(printers.error());
    return to_json(*printers);
  }
  const PrintTarget& target = std::get<StatusQuery>(query).target;
  if (const auto* usb = std::get_if<UsbTarget>(&target)) {
    return to_json(spooler_printer_state(usb->printer_name));
  }
  const auto& network = std::get<NetworkTarget>(target);
  // Must come before the network query, which would open a second connection to the busy printer.
  if (in_use.contains(network)) return to_json(PrinterState{.readiness = Readiness::Printing});
  return to_json(query_network_status(network.host, network.port));
}

}  // namespace quelm::print_server
