// The Windows spooler's view of the installed printers, under Wine against the private CUPS
// scheduler of private_cups.sh: Wine's spooler takes its printers from CUPS, "caja" and
// "defecto", the latter the default.
#include <gtest/gtest.h>

#include <algorithm>

#include "print_server/spooler.hpp"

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

}  // namespace
}  // namespace quelm::print_server
