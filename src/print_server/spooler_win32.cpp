// The Windows spooler's view of the installed printers, asked through winspool directly: the
// printing itself goes through PowerShell (send_spooler_powershell), but a question about state
// must not wait for a process to start. winspool.drv is loaded at the first question rather than
// linked, and kept from then on: it brings user32 and the rest of the desktop with it, which a
// print service that is never asked about printers has no use for.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/win32/wide.hpp"
#include "print_server/spooler.hpp"
// After <windows.h>, which wide.hpp brings.
#include <winspool.h>

namespace quelm::print_server {
namespace {

namespace win32 = platform::win32;

// The values that windows_spooler_state reads are Windows' own.
static_assert(windows_status::kPaused == PRINTER_STATUS_PAUSED);
static_assert(windows_status::kError == PRINTER_STATUS_ERROR);
static_assert(windows_status::kPendingDeletion == PRINTER_STATUS_PENDING_DELETION);
static_assert(windows_status::kPaperJam == PRINTER_STATUS_PAPER_JAM);
static_assert(windows_status::kPaperOut == PRINTER_STATUS_PAPER_OUT);
static_assert(windows_status::kManualFeed == PRINTER_STATUS_MANUAL_FEED);
static_assert(windows_status::kPaperProblem == PRINTER_STATUS_PAPER_PROBLEM);
static_assert(windows_status::kOffline == PRINTER_STATUS_OFFLINE);
static_assert(windows_status::kIoActive == PRINTER_STATUS_IO_ACTIVE);
static_assert(windows_status::kBusy == PRINTER_STATUS_BUSY);
static_assert(windows_status::kPrinting == PRINTER_STATUS_PRINTING);
static_assert(windows_status::kOutputBinFull == PRINTER_STATUS_OUTPUT_BIN_FULL);
static_assert(windows_status::kNotAvailable == PRINTER_STATUS_NOT_AVAILABLE);
static_assert(windows_status::kWaiting == PRINTER_STATUS_WAITING);
static_assert(windows_status::kProcessing == PRINTER_STATUS_PROCESSING);
static_assert(windows_status::kInitializing == PRINTER_STATUS_INITIALIZING);
static_assert(windows_status::kWarmingUp == PRINTER_STATUS_WARMING_UP);
static_assert(windows_status::kTonerLow == PRINTER_STATUS_TONER_LOW);
static_assert(windows_status::kNoToner == PRINTER_STATUS_NO_TONER);
static_assert(windows_status::kPagePunt == PRINTER_STATUS_PAGE_PUNT);
static_assert(windows_status::kUserIntervention == PRINTER_STATUS_USER_INTERVENTION);
static_assert(windows_status::kOutOfMemory == PRINTER_STATUS_OUT_OF_MEMORY);
static_assert(windows_status::kDoorOpen == PRINTER_STATUS_DOOR_OPEN);
static_assert(windows_status::kServerUnknown == PRINTER_STATUS_SERVER_UNKNOWN);
static_assert(windows_status::kPowerSave == PRINTER_STATUS_POWER_SAVE);
// MinGW's headers lack SERVER_OFFLINE (0x02000000) and DRIVER_UPDATE_NEEDED (0x04000000), which
// Windows 8 added.
static_assert(windows_status::kAttributeWorkOffline == PRINTER_ATTRIBUTE_WORK_OFFLINE);

constexpr std::string_view kNotInstalled = "Impresora no instalada";

// winspool.drv while one question is asked, and the functions of it that the questions use.
class Winspool final {
 public:
  static Result<Winspool> open() {
    const HMODULE module = ::LoadLibraryW(L"winspool.drv");
    if (module == nullptr) return failure("winspool: " + platform::last_os_error_text());
    Winspool winspool(module);
    if (!winspool.load(winspool.open_printer, "OpenPrinterW") ||
        !winspool.load(winspool.close_printer, "ClosePrinter") ||
        !winspool.load(winspool.get_printer, "GetPrinterW") ||
        !winspool.load(winspool.enum_printers, "EnumPrintersW") ||
        !winspool.load(winspool.get_default_printer, "GetDefaultPrinterW")) {
      return failure("winspool: " + platform::last_os_error_text());
    }
    return winspool;
  }
  Winspool(Winspool&& other) noexcept
      : open_printer(other.open_printer),
        close_printer(other.close_printer),
        get_printer(other.get_printer),
        enum_printers(other.enum_printers),
        get_default_printer(other.get_default_printer),
        module_(std::exchange(other.module_, nullptr)) {}
  Winspool& operator=(Winspool&&) = delete;
  ~Winspool() {
    if (module_ != nullptr) ::FreeLibrary(module_);
  }

  decltype(&::OpenPrinterW) open_printer = nullptr;
  decltype(&::ClosePrinter) close_printer = nullptr;
  decltype(&::GetPrinterW) get_printer = nullptr;
  decltype(&::EnumPrintersW) enum_printers = nullptr;
  decltype(&::GetDefaultPrinterW) get_default_printer = nullptr;

 private:
  explicit Winspool(HMODULE module) : module_(module) {}
  template <typename Function>
  bool load(Function& function, const char* name) {
    function = reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module_, name)));
    return function != nullptr;
  }

  HMODULE module_;
};

// winspool.drv, loaded by the first question and kept for the process's life (never freed: the
// libraries it brought stay loaded whatever), or why it could not be loaded.
Result<const Winspool*> loaded_winspool() {
  static const auto* const loaded = new Result<Winspool>(Winspool::open());
  if (!*loaded) return failure(loaded->error());
  return &**loaded;
}

// Closes a printer handle of OpenPrinterW when it goes away.
class PrinterHandle final {
 public:
  PrinterHandle(const Winspool& winspool, HANDLE handle) : winspool_(winspool), handle_(handle) {}
  PrinterHandle(const PrinterHandle&) = delete;
  PrinterHandle& operator=(const PrinterHandle&) = delete;
  ~PrinterHandle() {
    if (handle_ != nullptr) winspool_.close_printer(handle_);
  }
  HANDLE get() const { return handle_; }

 private:
  const Winspool& winspool_;
  HANDLE handle_;
};

// A buffer that winspool fills with a structure and the strings it points to. Kept in 8-byte
// units, so that the structure at its start is aligned.
class InfoBuffer final {
 public:
  void resize(DWORD bytes) { units_.resize((bytes + sizeof(std::uint64_t) - 1) / 8); }
  BYTE* data() { return reinterpret_cast<BYTE*>(units_.data()); }
  DWORD size() const { return static_cast<DWORD>(units_.size() * sizeof(std::uint64_t)); }

 private:
  std::vector<std::uint64_t> units_;
};

// The names of the printers installed for this user: the local ones and the connections to
// printers shared by other computers. Level 4 only reads the registry; it asks no print server.
Result<std::vector<std::wstring>> printer_names(const Winspool& winspool) {
  InfoBuffer buffer;
  DWORD needed = 0, count = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    buffer.resize(needed);
    if (winspool.enum_printers(PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS, nullptr, 4,
                               buffer.data(), buffer.size(), &needed, &count)) {
      const auto* printers = reinterpret_cast<const PRINTER_INFO_4W*>(buffer.data());
      std::vector<std::wstring> names;
      for (DWORD i = 0; i < count; ++i) {
        if (printers[i].pPrinterName != nullptr) names.emplace_back(printers[i].pPrinterName);
      }
      return names;
    }
    // The list may grow between the question of size and the question itself.
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
  }
  return failure("EnumPrinters: " + platform::last_os_error_text());
}

// Printer names are told apart without regard to case, as the spooler does.
bool same_name(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The state of the installed printer `name`, as GetPrinterW gives it.
PrinterState state_of(const Winspool& winspool, const std::wstring& name) {
  HANDLE opened = nullptr;
  if (!winspool.open_printer(const_cast<wchar_t*>(name.c_str()), &opened, nullptr)) {
    return unknown_state("OpenPrinter: " + platform::last_os_error_text());
  }
  const PrinterHandle printer(winspool, opened);
  InfoBuffer buffer;
  DWORD needed = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    buffer.resize(needed);
    if (winspool.get_printer(printer.get(), 2, buffer.data(), buffer.size(), &needed)) {
      const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
      return windows_spooler_state(info->Status, info->Attributes);
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
  }
  return unknown_state("GetPrinter: " + platform::last_os_error_text());
}

// The user's default printer, or nothing when there is none.
std::optional<std::wstring> default_printer(const Winspool& winspool) {
  DWORD length = 0;
  winspool.get_default_printer(nullptr, &length);
  if (length == 0) return std::nullopt;
  std::wstring name(length, L'\0');
  if (!winspool.get_default_printer(name.data(), &length)) return std::nullopt;
  name.resize(name.find(L'\0') == std::wstring::npos ? name.size() : name.find(L'\0'));
  return name;
}

}  // namespace

Result<void> send_spooler(std::string_view printer_name, std::span<const std::uint8_t> data) {
  return send_spooler_powershell(printer_name, data);
}

// Only a name that the spooler lists is opened: OpenPrinterW of any other text would be read as
// a print server ("", or "\\host") and could make Windows reach a computer that the page chose.
PrinterState spooler_printer_state(std::string_view printer_name) {
  const auto winspool = loaded_winspool();
  if (!winspool) return unknown_state(winspool.error());
  const auto names = printer_names(**winspool);
  if (!names) return unknown_state(names.error());
  const std::wstring wanted = win32::widen(printer_name);
  if (printer_name.find('\0') == std::string_view::npos) {
    for (const std::wstring& name : *names) {
      if (same_name(name, wanted)) return state_of(**winspool, name);
    }
  }
  return unknown_state(std::string(kNotInstalled));
}

Result<std::vector<InstalledPrinter>> installed_printers() {
  const auto winspool = loaded_winspool();
  if (!winspool) return failure(winspool.error());
  const auto names = printer_names(**winspool);
  if (!names) return failure(names.error());
  const auto default_name = default_printer(**winspool);
  std::vector<InstalledPrinter> printers;
  for (const std::wstring& name : *names) {
    printers.push_back({.name = win32::narrow(name),
                        .is_default = default_name && same_name(name, *default_name),
                        .state = state_of(**winspool, name)});
  }
  return printers;
}

}  // namespace quelm::print_server
