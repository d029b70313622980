#pragma once

#include <string>
#include <variant>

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

}  // namespace quelm::print_server
