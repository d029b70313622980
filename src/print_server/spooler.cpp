/*
 * Prints raw bytes on a Windows printer by way of a generated PowerShell script, and translates
 * the spooler's status bits into a PrinterState. For a print, the bytes go to a temporary file,
 * the script that reads them is built around its path and the printer name, and a child process
 * runs it under a time limit; a marker in its output decides success. The status translation is
 * separate: it works on the two numbers it is given and calls nothing in the system.
 */
#include "print_server/spooler.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <string>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "text/unicode.hpp"

namespace quelm::print_server {
namespace {

using namespace std::chrono_literals;
// Covers the whole child run: PowerShell's start, the compilation of the C# class and the
// printing. The timeout message prints count() followed by "s", so this has to stay in seconds.
constexpr auto kProcessLimit = 10s;

// The script around its two insertion points. Line feeds only; it starts with one.
constexpr std::string_view kScriptHead = R"(
$ErrorActionPreference = 'Stop'
try {
    $bytes = [System.IO.File]::ReadAllBytes(')";
// Closes the quote that kScriptHead opens for the path and opens the one for the printer name,
// which kScriptTail closes.
constexpr std::string_view kScriptMiddle = R"(')
    $printerName = ')";
// SendBytes returns "OK" only when the spooler took every byte. It reads the Windows error before
// cleaning up, since later calls can overwrite it. The default printer is tried only after
// OPEN_FAIL, when nothing has been sent yet; retrying a later failure could print twice. The
// registry value lists the printer name before its first comma. The C# sits in an expanding
// here-string, so a dollar sign or backtick in it would be interpreted by PowerShell, and the
// closing "@ must stay at the start of its line.
constexpr std::string_view kScriptTail = R"('
    Add-Type -TypeDefinition @"
using System;
using System.Runtime.InteropServices;

public class RawPrinter {
    [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Ansi)]
    public struct DOCINFOA {
        [MarshalAs(UnmanagedType.LPStr)] public string pDocName;
        [MarshalAs(UnmanagedType.LPStr)] public string pOutputFile;
        [MarshalAs(UnmanagedType.LPStr)] public string pDataType;
    }

    [DllImport("winspool.drv", EntryPoint = "OpenPrinterA", CharSet = CharSet.Ansi, SetLastError = true)]
    public static extern bool OpenPrinter(string pPrinterName, out IntPtr phPrinter, IntPtr pDefault);

    [DllImport("winspool.drv", EntryPoint = "StartDocPrinterA", CharSet = CharSet.Ansi, SetLastError = true)]
    public static extern bool StartDocPrinter(IntPtr hPrinter, int level, ref DOCINFOA pDocInfo);

    [DllImport("winspool.drv", SetLastError = true)]
    public static extern bool StartPagePrinter(IntPtr hPrinter);

    [DllImport("winspool.drv", SetLastError = true)]
    public static extern bool WritePrinter(IntPtr hPrinter, byte[] pBytes, int dwCount, ref int dwWritten);

    [DllImport("winspool.drv", SetLastError = true)]
    public static extern bool EndPagePrinter(IntPtr hPrinter);

    [DllImport("winspool.drv", SetLastError = true)]
    public static extern bool EndDocPrinter(IntPtr hPrinter);

    [DllImport("winspool.drv", SetLastError = true)]
    public static extern bool ClosePrinter(IntPtr hPrinter);

    public static string SendBytes(string printerName, byte[] bytes) {
        IntPtr printer;
        if (!OpenPrinter(printerName, out printer, IntPtr.Zero)) {
            return "OPEN_FAIL:" + Marshal.GetLastWin32Error();
        }
        DOCINFOA document = new DOCINFOA();
        document.pDocName = "QUELM Print";
        document.pOutputFile = null;
        document.pDataType = "RAW";
        if (!StartDocPrinter(printer, 1, ref document)) {
            int error = Marshal.GetLastWin32Error();
            ClosePrinter(printer);
            return "STARTDOC_FAIL:" + error;
        }
        if (!StartPagePrinter(printer)) {
            int error = Marshal.GetLastWin32Error();
            EndDocPrinter(printer);
            ClosePrinter(printer);
            return "STARTPAGE_FAIL:" + error;
        }
        int written = 0;
        if (!WritePrinter(printer, bytes, bytes.Length, ref written)) {
            int error = Marshal.GetLastWin32Error();
            EndPagePrinter(printer);
            EndDocPrinter(printer);
            ClosePrinter(printer);
            return "WRITE_FAIL:" + error;
        }
        EndPagePrinter(printer);
        EndDocPrinter(printer);
        ClosePrinter(printer);
        if (written == bytes.Length) {
            return "OK";
        }
        return "PARTIAL:" + written + "/" + bytes.Length;
    }
}
"@
    $result = [RawPrinter]::SendBytes($printerName, $bytes)
    if ($result.StartsWith('OPEN_FAIL')) {
        $device = (Get-ItemProperty -Path 'HKCU:\Software\Microsoft\Windows NT\CurrentVersion\Windows' -Name 'Device' -ErrorAction SilentlyContinue).Device
        if ($device) {
            $defaultPrinter = $device.Split(',')[0]
            if ($defaultPrinter -and ($defaultPrinter -ine $printerName)) {
                $result = [RawPrinter]::SendBytes($defaultPrinter, $bytes)
            }
        }
    }
    Write-Output ('RAW:' + $result)
} catch {
    Write-Output ('ERROR: ' + $_.Exception.Message)
}
)";

// Backslashes mean nothing special in a single-quoted PowerShell string, so doubled ones stay
// doubled. Windows accepts repeated separators inside a file path, but a printer name such as
// \\server\printer has to match exactly and uses Keep.
enum class Backslashes { Keep, Double };

// The content of a PowerShell single-quoted string: each character PowerShell takes for a single
// quote (' and the quotation marks U+2018 to U+201B) is doubled.
void append_quoted(std::string& script, std::string_view value, Backslashes backslashes) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // O'Brien becomes O''Brien, which PowerShell reads back as a single quote inside the string.
    if (c == '\'' || (c == '\\' && backslashes == Backslashes::Double)) {
      script.push_back(c);
      script.push_back(c);
    } else if (c == '\xE2' && i + 2 < value.size() && value[i + 1] == '\x80' &&
               value[i + 2] >= '\x98' && value[i + 2] <= '\x9B') {
      // U+2018 to U+201B are the UTF-8 bytes E2 80 98 to E2 80 9B. The whole character is
      // repeated, as doubling single bytes would break the encoding. Other characters that begin
      // with E2 are copied byte by byte below.
      script.append(value.substr(i, 3));
      script.append(value.substr(i, 3));
      // Two steps here and one from the loop pass over the three bytes.
      i += 2;
    } else {
      script.push_back(c);
    }
  }
}

}  // namespace

std::string spooler_script(std::string_view path, std::string_view printer_name) {
  std::string script;
  // Room for the worst case, in which every inserted byte is doubled.
  script.reserve(kScriptHead.size() + kScriptMiddle.size() + kScriptTail.size() +
                 2 * (path.size() + printer_name.size()));
  script += kScriptHead;
  append_quoted(script, path, Backslashes::Double);
  script += kScriptMiddle;
  append_quoted(script, printer_name, Backslashes::Keep);
  script += kScriptTail;
  return script;
}

// Blocks until the child has ended or the limit has passed. The prefixes "Temp file: " and
// "PowerShell: " in the failure text tell which step went wrong; a failure reported by the script
// itself comes back as its own output.
Result<void> send_spooler_powershell(std::string_view printer_name,
                                     std::span<const std::uint8_t> data) {
  // The name is fixed for the life of the process, so two sends in one process must not overlap:
  // the second would replace the first one's bytes.
  const std::filesystem::path file =
      platform::temporary_directory() /
      fmt::format("quelm_raw_{}.bin", platform::current_process_id());
  if (auto written = platform::write_private_file(file, data); !written) {
    return failure("Temp file: " + written.error());
  }

  // The script travels as one argument, and -Command has to be last because PowerShell takes
  // everything after it as the command. The print data stays in the file, since a Windows command
  // line is limited to 32767 characters.
  const std::array<std::string, 5> arguments = {
      "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
      spooler_script(platform::path_to_utf8(file), printer_name)};
  auto process = platform::ChildProcess::start("powershell.exe", arguments);
  if (!process) {
    platform::remove_file(file);
    return failure("PowerShell: " + process.error());
  }

  auto waited = process->wait_for(kProcessLimit);
  if (!waited) {
    // Killed before the file is removed, because a running child may still have it open, and
    // Windows can refuse to delete an open file.
    process->kill();
    platform::remove_file(file);
    return failure("PowerShell: error esperando proceso: " + waited.error());
  }
  if (*waited == platform::ChildProcess::Wait::TimedOut) {
    // The child may already have handed the bytes to the spooler, so a timeout does not prove that
    // nothing was printed.
    process->kill();
    platform::remove_file(file);
    return failure(fmt::format("PowerShell: timeout tras {}s, proceso colgado abortado",
                               kProcessLimit.count()));
  }

  std::string output = process->read_output();
  platform::remove_file(file);
  // PowerShell may write accented messages in a code page other than UTF-8. Such output is dropped
  // whole, which leaves an empty failure text.
  if (!text::is_valid_utf8(output)) output.clear();
  // The marker decides, not the exit code: the script catches its own errors and prints them. A
  // short write gives, for example, "RAW:PARTIAL:100/250" and counts as a failure.
  if (output.find("RAW:OK") != std::string::npos) return {};
  return failure(std::string(text::trim_white_space(output)));
}

namespace {

// The status flags by their Windows names, lower case with hyphens like the keywords a CUPS
// scheduler reports, in the order of their values.
struct StatusWord {
  std::uint32_t flag;
  std::string_view word;
};
// The order here is the order of the words in `reason`. A flag left out of the table is still
// reported, but as a number.
constexpr StatusWord kStatusWords[] = {
    {windows_status::kPaused, "paused"},
    {windows_status::kError, "error"},
    {windows_status::kPendingDeletion, "pending-deletion"},
    {windows_status::kPaperJam, "paper-jam"},
    {windows_status::kPaperOut, "paper-out"},
    {windows_status::kManualFeed, "manual-feed"},
    {windows_status::kPaperProblem, "paper-problem"},
    {windows_status::kOffline, "offline"},
    {windows_status::kIoActive, "io-active"},
    {windows_status::kBusy, "busy"},
    {windows_status::kPrinting, "printing"},
    {windows_status::kOutputBinFull, "output-bin-full"},
    {windows_status::kNotAvailable, "not-available"},
    {windows_status::kWaiting, "waiting"},
    {windows_status::kProcessing, "processing"},
    {windows_status::kInitializing, "initializing"},
    {windows_status::kWarmingUp, "warming-up"},
    {windows_status::kTonerLow, "toner-low"},
    {windows_status::kNoToner, "no-toner"},
    {windows_status::kPagePunt, "page-punt"},
    {windows_status::kUserIntervention, "user-intervention"},
    {windows_status::kOutOfMemory, "out-of-memory"},
    {windows_status::kDoorOpen, "door-open"},
    {windows_status::kServerUnknown, "server-unknown"},
    {windows_status::kPowerSave, "power-save"},
    {windows_status::kServerOffline, "server-offline"},
    {windows_status::kDriverUpdateNeeded, "driver-update-needed"},
};

}  // namespace

// The fields are the spooler's view: with no flag against it, a printer is online, closed, has
// paper and no error. SERVER_OFFLINE (the print server of a shared printer is gone) counts as
// offline too: nothing reaches the printer then. When a flag that no field shows is set (toner
// low, warming up, ...), `reason` names every set flag, so that a page sees the spooler's whole
// word on the printer; flags that the fields already show alone add nothing to it.
PrinterState windows_spooler_state(std::uint32_t status, std::uint32_t attributes) {
  using namespace windows_status;
  const auto any = [status](std::uint32_t flags) { return (status & flags) != 0; };
  // Must match the fields set below, with printing, processing and busy shown through the
  // readiness. A flag listed here without a field would vanish from the result; one with a field
  // but not listed would fill `reason` needlessly.
  constexpr std::uint32_t kShown = kPaperOut | kPaperProblem | kDoorOpen | kOffline |
                                   kServerOffline | kPaused | kPendingDeletion | kError |
                                   kPaperJam | kNotAvailable | kUserIntervention | kPrinting |
                                   kProcessing | kBusy;
  // Working offline is a printer attribute, not a status flag, so it is tested separately and
  // never appears in `reason`. A printer about to be deleted counts as paused.
  PrinterState state{
      .readiness = Readiness::Ready,
      .online = !any(kOffline | kServerOffline) && (attributes & kAttributeWorkOffline) == 0,
      .cover_open = any(kDoorOpen),
      .paper = any(kPaperOut | kPaperProblem) ? Paper::End : Paper::Ok,
      .error = any(kError | kPaperJam | kNotAvailable | kUserIntervention) ? PrinterError::Other
                                                                           : PrinterError::None,
      .paused = any(kPaused | kPendingDeletion),
  };
  // Paper-out alone leaves `reason` empty; paper-out with toner-low gives "paper-out, toner-low",
  // because one unshown flag brings in all the set ones.
  if ((status & ~kShown) != 0) {
    std::uint32_t named = 0;
    for (const StatusWord& entry : kStatusWords) {
      if (!any(entry.flag)) continue;
      if (!state.reason.empty()) state.reason += ", ";
      state.reason += entry.word;
      named |= entry.flag;
    }
    // Flags that newer systems may add are shown by value.
    if ((status & ~named) != 0) {
      if (!state.reason.empty()) state.reason += ", ";
      // All leftover bits share one number: unlisted flags 0x10000000 and 0x40000000 appear as
      // "0x50000000".
      state.reason += fmt::format("0x{:08x}", status & ~named);
    }
  }
  // Done last because readiness_of() is given the completed state, `reason` included; the Ready
  // set above is only a starting value.
  state.readiness = readiness_of(
      state, any(kPrinting | kProcessing | kBusy) ? Readiness::Printing : Readiness::Ready);
  return state;
}

}  // namespace quelm::print_server
