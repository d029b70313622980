#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "print_server/printer_state.hpp"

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

// The spooler's own view of the printer installed under `printer_name` (no fallback to the
// default printer: the state of another printer would mislead). Unknown, with the reason, when
// the spooler cannot be asked or knows no such printer.
PrinterState spooler_printer_state(std::string_view printer_name);

// The printers installed in this system's spooler, each with its state, the default one marked.
// The failure text says why the spooler could not be asked.
Result<std::vector<InstalledPrinter>> installed_printers();

}  // namespace quelm::print_server
