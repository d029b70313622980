#include "print_server/spooler.hpp"

namespace quelm::print_server {

Result<void> send_spooler(std::string_view printer_name, std::span<const std::uint8_t> data) {
  return send_spooler_powershell(printer_name, data);
}

}  // namespace quelm::print_server
