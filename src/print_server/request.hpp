#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.hpp"

namespace quelm::print_server {

inline constexpr std::uint16_t DEFAULT_PRINTER_PORT = 9100;

// A print job as the page posts it. Every key may be left out.
struct PrintRequest {
  std::vector<std::uint8_t> data{};
  bool usb = false;
  std::optional<std::string> printer_name{};
  std::optional<std::string> host{};
  std::optional<std::uint16_t> port{};
  std::uint32_t copies = 1;
  std::uint32_t retries = 0;
};

// Decodes a body as a PrintRequest object, or as an array of its values in declaration order.
// The failure text is the reader's message followed by " at line L column C", where C counts the
// bytes of line L read when the fault was found ("EOF while parsing a value at line 1 column 0" for
// an empty body). Unknown keys are skipped after their values are checked for well-formedness;
// nesting deeper than 127 levels is refused.
Result<PrintRequest> decode_print_request(std::string_view text);

struct UsbTarget {
  std::string printer_name;  // never empty
};

struct NetworkTarget {
  std::string host;  // may be empty; it then fails at name resolution
  std::uint16_t port = DEFAULT_PRINTER_PORT;
};

using PrintTarget = std::variant<UsbTarget, NetworkTarget>;

// A request that passed the checks: at least one byte, 1 to 4294967295 copies (1 in USB mode) and
// 0 to 5 retries.
struct PrintJob {
  std::vector<std::uint8_t> data{};
  PrintTarget target{};
  std::uint32_t copies = 1;
  std::uint32_t retries = 0;
};

// The request's `host` and `port`, or the site's default printer host and port 9100.
NetworkTarget network_target(const PrintRequest& request, std::string_view default_printer_host);

// The printer a request names: its USB-mode printer (the failure text is "Missing printerName
// for USB mode"; the name is moved out of the request), or network_target().
Result<PrintTarget> print_target(PrintRequest& request, std::string_view default_printer_host);

// Validates a request. The failure texts are "Missing data array" and
// "Missing printerName for USB mode", checked in that order.
Result<PrintJob> build_print_job(PrintRequest request, std::string_view default_printer_host);

}  // namespace quelm::print_server
