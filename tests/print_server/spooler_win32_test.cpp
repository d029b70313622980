// The Windows spooler's view of the installed printers, under Wine against the private CUPS
// scheduler of private_cups.sh: Wine's spooler takes its printers from CUPS, "caja" and
// "defecto", the latter the default.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/win32/wide.hpp"
#include "print_server/spooler.hpp"
// After <windows.h>, which wide.hpp brings.
#include <winspool.h>

namespace quelm::print_server {
namespace {

TEST(SpoolerWin32, ListsTheInstalledPrintersWithTheDefault) {
  const auto printers = installed_printers();
  ASSERT_TRUE(printers.has_value()) << printers.error();
  std::vector<std::string> names, defaults;
  for (const InstalledPrinter& printer : *printers) {
    SCOPED_TRACE(printer.name);
    names.push_back(printer.name);
    if (printer.is_default) defaults.push_back(printer.name);
    EXPECT_NE(printer.state.readiness, Readiness::Unknown) << to_json(printer.state);
  }
  ::testing::Test::RecordProperty("printers", to_json(*printers));
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"caja", "defecto"})) << to_json(*printers);
  EXPECT_EQ(defaults, std::vector<std::string>{"defecto"}) << to_json(*printers);
}

TEST(SpoolerWin32, AsksTheSpoolerForAnInstalledPrinterOnly) {
  for (const std::string_view name : {"caja", "CAJA", "defecto"}) {
    SCOPED_TRACE(name);
    const PrinterState state = spooler_printer_state(name);
    EXPECT_NE(state.readiness, Readiness::Unknown) << to_json(state);
    EXPECT_EQ(state.feed_button, std::nullopt);
  }
  // Names that OpenPrinterW would read as a print server, this one's or another computer's, are
  // not opened at all.
  const std::string not_installed[] = {
      "nadie", "", "\\\\127.0.0.1", "\\\\127.0.0.1\\caja", ",", std::string("caja\0x", 6),
  };
  for (const std::string& name : not_installed) {
    SCOPED_TRACE(name);
    EXPECT_EQ(to_json(spooler_printer_state(name)),
              to_json(unknown_state("Impresora no instalada")));
  }
}

// Sets or clears "Use Printer Offline" of the printer `name`, as its properties dialog does. Wine
// keeps the attributes of a printer (not its status flags, which it leaves at 0 for a CUPS queue).
::testing::AssertionResult use_offline(const wchar_t* name, bool offline) {
  PRINTER_DEFAULTSW access{nullptr, nullptr, PRINTER_ALL_ACCESS};
  HANDLE printer = nullptr;
  if (!::OpenPrinterW(const_cast<wchar_t*>(name), &printer, &access)) {
    return ::testing::AssertionFailure() << "OpenPrinterW: " << ::GetLastError();
  }
  DWORD needed = 0;
  ::GetPrinterW(printer, 2, nullptr, 0, &needed);
  std::vector<std::uint64_t> buffer(needed / 8 + 1);
  auto* info = reinterpret_cast<PRINTER_INFO_2W*>(buffer.data());
  bool done = ::GetPrinterW(printer, 2, reinterpret_cast<BYTE*>(buffer.data()),
                            static_cast<DWORD>(buffer.size() * 8), &needed);
  if (done) {
    info->Attributes = offline ? info->Attributes | PRINTER_ATTRIBUTE_WORK_OFFLINE
                               : info->Attributes & ~PRINTER_ATTRIBUTE_WORK_OFFLINE;
    done = ::SetPrinterW(printer, 2, reinterpret_cast<BYTE*>(info), 0);
  }
  const DWORD error = ::GetLastError();
  ::ClosePrinter(printer);
  if (!done) return ::testing::AssertionFailure() << "GetPrinterW/SetPrinterW: " << error;
  return ::testing::AssertionSuccess();
}

// What the spooler keeps for a printer is asked afresh each time, and read into the fields.
TEST(SpoolerWin32, ReadsWhatTheSpoolerKeepsForAPrinter) {
  ASSERT_TRUE(use_offline(L"caja", true));
  const PrinterState offline = spooler_printer_state("caja");
  const auto listed = installed_printers();
  // The prefix outlives the test: the printer is put back before anything is checked.
  ASSERT_TRUE(use_offline(L"caja", false));
  EXPECT_EQ(offline.online, false) << to_json(offline);
  EXPECT_EQ(offline.readiness, Readiness::NotReady);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  for (const InstalledPrinter& printer : *listed) {
    SCOPED_TRACE(printer.name);
    EXPECT_EQ(to_json(printer.state),
              to_json(printer.name == "caja" ? offline : spooler_printer_state(printer.name)));
  }
  EXPECT_EQ(spooler_printer_state("caja").readiness, Readiness::Ready);
}

}  // namespace
}  // namespace quelm::print_server
