#include "print_server/spooler.hpp"

namespace quelm::print_server {

Result<void> send_spooler(std::string_view printer_name, std::span<const std::uint8_t> data) {
  return send_spooler_powershell(printer_name, data);
}

PrinterState spooler_printer_state(std::string_view) { return unknown_state("not asked yet"); }

Result<std::vector<InstalledPrinter>> installed_printers() {
  return std::vector<InstalledPrinter>{};
}

}  // namespace quelm::print_server
