#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace quelm::print_server {

// The PowerShell script that hands the file at `path` to the Windows print spooler as a raw
// document on `printer_name`, falling back to the user's default printer when that name cannot
// be opened. It prints "RAW:" and the outcome, or "ERROR: " and a message. Both values are
// embedded in single-quoted strings with every single-quote character doubled (and, in the path,
// every backslash), so no name can change what the script does.
std::string spooler_script(std::string_view path, std::string_view printer_name);

// One delivery attempt: the bytes go to a private temporary file, a PowerShell process runs the
// script with a 10-second limit, and the file is deleted once the process was started. Succeeds
// when the output holds "RAW:OK"; otherwise the failure text is the output, trimmed, or one of the
// "Temp file: " and "PowerShell: " texts.
Result<void> send_spooler(std::string_view printer_name, std::span<const std::uint8_t> data);

}  // namespace quelm::print_server
