#include "print_server/spooler.hpp"

namespace quelm::print_server {

Result<void> send_spooler(std::string_view, std::span<const std::uint8_t>) {
  return failure("PowerShell: No such file or directory (os error 2)");
}

}  // namespace quelm::print_server
