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

// The Windows spooler's status flags of a printer (PRINTER_INFO_2's Status) and the one attribute
// that bears on its state, with the values Windows gives them: the reading of them below is plain
// code, so that it is tested on every system.
namespace windows_status {
inline constexpr std::uint32_t kPaused = 0x00000001;
inline constexpr std::uint32_t kError = 0x00000002;
inline constexpr std::uint32_t kPendingDeletion = 0x00000004;
inline constexpr std::uint32_t kPaperJam = 0x00000008;
inline constexpr std::uint32_t kPaperOut = 0x00000010;
inline constexpr std::uint32_t kManualFeed = 0x00000020;
inline constexpr std::uint32_t kPaperProblem = 0x00000040;
inline constexpr std::uint32_t kOffline = 0x00000080;
inline constexpr std::uint32_t kIoActive = 0x00000100;
inline constexpr std::uint32_t kBusy = 0x00000200;
inline constexpr std::uint32_t kPrinting = 0x00000400;
inline constexpr std::uint32_t kOutputBinFull = 0x00000800;
inline constexpr std::uint32_t kNotAvailable = 0x00001000;
inline constexpr std::uint32_t kWaiting = 0x00002000;
inline constexpr std::uint32_t kProcessing = 0x00004000;
inline constexpr std::uint32_t kInitializing = 0x00008000;
inline constexpr std::uint32_t kWarmingUp = 0x00010000;
inline constexpr std::uint32_t kTonerLow = 0x00020000;
inline constexpr std::uint32_t kNoToner = 0x00040000;
inline constexpr std::uint32_t kPagePunt = 0x00080000;
inline constexpr std::uint32_t kUserIntervention = 0x00100000;
inline constexpr std::uint32_t kOutOfMemory = 0x00200000;
inline constexpr std::uint32_t kDoorOpen = 0x00400000;
inline constexpr std::uint32_t kServerUnknown = 0x00800000;
inline constexpr std::uint32_t kPowerSave = 0x01000000;
inline constexpr std::uint32_t kServerOffline = 0x02000000;
inline constexpr std::uint32_t kDriverUpdateNeeded = 0x04000000;
// PRINTER_INFO_2's Attributes: the user set the printer to "Use Printer Offline".
inline constexpr std::uint32_t kAttributeWorkOffline = 0x00000400;
}  // namespace windows_status

// What the Windows spooler's `status` flags and `attributes` of a printer say, in the fields a
// page reads (the feed button stays unknown: the spooler knows nothing of it).
PrinterState windows_spooler_state(std::uint32_t status, std::uint32_t attributes);

}  // namespace quelm::print_server
