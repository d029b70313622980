#pragma once

#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "platform/result.hpp"
#include "print_server/request.hpp"

namespace quelm::print_server {

// The outcome of a print job or connection test, as the page reads it.
struct PrintReply {
  bool success = true;
  std::string error;  // only when success is false
};

// The compact JSON text of a reply: {"success":true}, or {"success":false,"error":"..."} where
// every double quote of the error text has become an apostrophe.
std::string to_json(const PrintReply& reply);

// Sends every copy of a job, each with up to `retries` further attempts, pausing 500 ms between
// copies and 250 ms between attempts. Stops at the first copy whose attempts all failed, with the
// last attempt's text.
PrintReply run_print_job(const PrintJob& job);

// A request to learn whether a network printer answers, without sending it anything.
struct ConnectionTest {
  NetworkTarget target;
};

// What a request asks of the printers, taken one at a time in arrival order.
using PrinterTask = std::variant<PrintJob, ConnectionTest>;

// Runs a print job (run_print_job) or a connection test, whose failure text is
// "Timeout: impresora no responde".
PrintReply run_printer_task(const PrinterTask& task);

// The network printers that a print job or connection test is using now. Many printers take one
// connection at a time, so a status query must not open a second one. Thread-safe.
class PrintersInUse final {
 public:
  // Marks the task's network printer as in use until the claim goes away; claims nothing for a
  // USB-mode job.
  class Claim final {
   public:
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim();

   private:
    friend class PrintersInUse;
    Claim(PrintersInUse* owner, const NetworkTarget* target) : owner_(owner), target_(target) {}
    PrintersInUse* owner_;
    const NetworkTarget* target_;
  };
  [[nodiscard]] Claim claim(const PrinterTask& task);

  // Whether a task uses this host (its name compared without regard to ASCII case) and port.
  bool contains(const NetworkTarget& target) const;

 private:
  mutable std::mutex mutex_;
  std::vector<const NetworkTarget*> targets_;
};

// The state of one printer (POST /status).
struct StatusQuery {
  PrintTarget target;
};

// The printers installed in the spooler (GET /printers).
struct PrinterListQuery {};

// What a request asks to know of the printers: answered beside the print jobs, never behind them.
using PrinterQuery = std::variant<StatusQuery, PrinterListQuery>;

// Answers a query with its JSON document. A network printer in use is Printing without being
// asked; any other is asked (query_network_status, spooler_printer_state). The failure text says
// why the spooler could not list its printers.
Result<std::string> run_printer_query(const PrinterQuery& query, const PrintersInUse& in_use);

}  // namespace quelm::print_server
