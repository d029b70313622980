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

// The Windows way of one delivery attempt: the bytes go to a private temporary file, a PowerShell
// process runs the script with a 10-second limit, and the file is deleted once the process was
// started. Succeeds when the output holds "RAW:OK"; otherwise the failure text is the output,
// trimmed, or one of the "Temp file: " and "PowerShell: " texts. Plain portable code, so that it is
// tested on every system against a stand-in PowerShell.
Result<void> send_spooler_powershell(std::string_view printer_name,
                                     std::span<const std::uint8_t> data);

// One delivery attempt of a USB-mode job to the printer installed under `printer_name`, raw, on
// this system's spooler: through PowerShell on Windows (send_spooler_powershell), through CUPS
// elsewhere (spooler_cups.cpp). Blocks for at most about 10 seconds.
Result<void> send_spooler(std::string_view printer_name, std::span<const std::uint8_t> data);

}  // namespace quelm::print_server
