#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/result.hpp"

namespace quelm::print_server {

// One delivery attempt of a job's bytes to a printer installed in Windows, by name, through the
// print spooler.
Result<void> send_spooler(std::string_view printer_name, std::span<const std::uint8_t> data);

}  // namespace quelm::print_server
