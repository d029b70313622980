#include "print_server/spooler.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "print_server/network.hpp"
#include "print_server/service.hpp"
#include "running_service.hpp"
#include "support/loopback.hpp"
#include "support/standin.hpp"
#include "support/system_errors.hpp"

namespace quelm::print_server {
namespace {

// Holds a zero byte, a byte that is not valid UTF-8 and a line feed, so handling the data as text
// or as a C string would change it and fail the comparison.
const std::vector<std::uint8_t> kData = {0x1b, 0x40, 'H', 'o', 'l', 'a', 0x00, 0xff, '\n'};

// Has to match the name the sender gives its data file. Sender and test run in one process, so
// both see the same id: process 42 gives quelm_raw_42.bin.
std::string temporary_file_name() {
  return "quelm_raw_" + std::to_string(platform::current_process_id()) + ".bin";
}

testing::StandInBehaviour prints(std::string output, std::string error_output = {},
                                 int exit_code = 0) {
  testing::StandInBehaviour behaviour;
  behaviour.output = std::move(output);
  behaviour.error_output = std::move(error_output);
  behaviour.exit_code = exit_code;
  return behaviour;
}

// Reads the PowerShell single-quoted string that starts right after `opening` in `script`: a
// quote character ends it unless another quote character follows, which stands for one quote.
// Returns the value and what follows the closing quote.
std::pair<std::string, std::string> single_quoted_after(const std::string& script,
                                                        std::string_view opening) {
  // Returns the length of the quote in bytes, which also serves as the yes or no: 1 for the ASCII
  // quote, 3 for U+2018 to U+201B in UTF-8, 0 for anything else.
  const auto is_quote = [](std::string_view rest) -> std::size_t {
    if (!rest.empty() && rest[0] == '\'') return 1;
    if (rest.size() >= 3 && rest.substr(0, 2) == "\xE2\x80" && rest[2] >= '\x98' &&
        rest[2] <= '\x9B') {
      return 3;
    }
    return 0;
  };
  std::string_view rest(script);
  // `opening` must occur in `script`; the reading starts just behind its first occurrence.
  rest.remove_prefix(script.find(opening) + opening.size());
  std::string value;
  while (!rest.empty()) {
    if (std::size_t quote = is_quote(rest)) {
      std::string_view after = rest.substr(quote);
      // Two quotes in a row give one: the first is kept, both are skipped, and reading goes on.
      // O''Brien is thus read as O'Brien.
      if (std::size_t next = is_quote(after)) {
        value.append(rest.substr(0, quote));
        rest = after.substr(next);
        continue;
      }
      return {value, std::string(after)};
    }
    value.push_back(rest[0]);
    rest.remove_prefix(1);
  }
  // The script ended before a closing quote was found, so nothing is left to return after the
  // value.
  return {value, ""};
}

// The Windows spooler's status flags and the "work offline" attribute, read into the fields a page
// reads. Plain code, so the table runs on every system.
TEST(WindowsSpoolerState, ReadsTheStatusFlagsAndAttributes) {
  using namespace windows_status;
  struct Case {
    std::string_view name;
    std::uint32_t status;
    std::uint32_t attributes;
    PrinterState expected;
  };
  // A state with no flag against it, changed by `change`, its readiness then derived as
  // readiness_of does it.
  const auto with = [](auto change, Readiness otherwise = Readiness::Ready) {
    PrinterState state{.readiness = Readiness::Ready,
                       .online = true,
                       .cover_open = false,
                       .paper = Paper::Ok,
                       .error = PrinterError::None,
                       .paused = false};
    change(state);
    // Has to come after `change`, since readiness is worked out from the changed fields; the Ready
    // set above is only a starting value.
    state.readiness = readiness_of(state, otherwise);
    return state;
  };
  const auto same = [](PrinterState&) {};
  const auto paper_end = [](PrinterState& s) { s.paper = Paper::End; };
  const auto offline = [](PrinterState& s) { s.online = false; };
  const auto paused = [](PrinterState& s) { s.paused = true; };
  const auto error = [](PrinterState& s) { s.error = PrinterError::Other; };
  // A flag that a field or the readiness can express leaves `reason` alone. Once a set flag has no
  // such place, `reason` lists all the set flags, and a bit without a name appears in hexadecimal.
  const Case cases[] = {
      {"nothing set", 0, 0, with(same)},
      {"paper out", kPaperOut, 0, with(paper_end)},
      {"paper problem", kPaperProblem, 0, with(paper_end)},
      {"door open", kDoorOpen, 0, with([](PrinterState& s) { s.cover_open = true; })},
      {"offline", kOffline, 0, with(offline)},
      {"used offline by the user", 0, kAttributeWorkOffline, with(offline)},
      {"its print server offline", kServerOffline, 0, with(offline)},
      {"other attributes", 0, ~kAttributeWorkOffline, with(same)},
      {"paused", kPaused, 0, with(paused)},
      {"being deleted", kPendingDeletion, 0, with(paused)},
      {"error", kError, 0, with(error)},
      {"paper jam", kPaperJam, 0, with(error)},
      {"not available", kNotAvailable, 0, with(error)},
      {"user intervention", kUserIntervention, 0, with(error)},
      {"printing", kPrinting, 0, with(same, Readiness::Printing)},
      {"processing", kProcessing, 0, with(same, Readiness::Printing)},
      {"busy", kBusy, 0, with(same, Readiness::Printing)},
      {"printing but out of paper", kPrinting | kPaperOut, 0, with(paper_end, Readiness::Printing)},
      {"a flag no field shows", kTonerLow, 0,
       with([](PrinterState& s) { s.reason = "toner-low"; })},
      {"then every set flag is named", kPaperOut | kWarmingUp | kOffline, 0,
       with([](PrinterState& s) {
         // Paper and offline have their own fields, yet both are named here because warming-up has
         // none. The names follow the order of the flag bits, not the order in which the case
         // combines them.
         s.paper = Paper::End, s.online = false, s.reason = "paper-out, offline, warming-up";
       })},
      {"a flag without a name", kPowerSave | 0x80000000u, 0,
       with([](PrinterState& s) { s.reason = "power-save, 0x80000000"; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the JSON covers the written fields at once and shows a readable difference on
    // failure.
    EXPECT_EQ(to_json(windows_spooler_state(c.status, c.attributes)), to_json(c.expected));
  }
  // Every flag is named in Windows' words.
  const auto every = windows_spooler_state(0x07ffffffu, 0);
  // 0x07ffffff sets the 27 lowest bits, and the text holds 27 names, from the lowest bit to the
  // highest.
  EXPECT_EQ(every.reason,
            "paused, error, pending-deletion, paper-jam, paper-out, manual-feed, paper-problem, "
            "offline, io-active, busy, printing, output-bin-full, not-available, waiting, "
            "processing, initializing, warming-up, toner-low, no-toner, page-punt, "
            "user-intervention, out-of-memory, door-open, server-unknown, power-save, "
            "server-offline, driver-update-needed");
}

// Quotes inside a value are doubled, the typographic ones included, because PowerShell accepts
// those as string delimiters too. Backslashes differ: the path carries each one twice in the
// script, while the printer name keeps them single.
TEST(SpoolerScript, EmbedsBothValuesAsQuotedStrings) {
  struct Case {
    std::string path;
    std::string name;
    std::string path_line;
    std::string name_line;
  };
  const Case cases[] = {
      {"C:\\Users\\O'Brien\\AppData\\Local\\Temp\\quelm_raw_42.bin", "Caja",
       "[System.IO.File]::ReadAllBytes('C:\\\\Users\\\\O''Brien\\\\AppData\\\\Local\\\\Temp\\\\"
       "quelm_raw_42.bin')",
       "$printerName = 'Caja'"},
      {"/tmp/quelm_raw_1.bin", "Epson's TM-T20", "ReadAllBytes('/tmp/quelm_raw_1.bin')",
       "$printerName = 'Epson''s TM-T20'"},
      {"/tmp/x",
       "Caja \xE2\x80\x99"
       "A\xE2\x80\x98"
       "B\xE2\x80\x9A\xE2\x80\x9B",
       "ReadAllBytes('/tmp/x')",
       "$printerName = 'Caja \xE2\x80\x99\xE2\x80\x99"
       "A\xE2\x80\x98\xE2\x80\x98"
       "B\xE2\x80\x9A\xE2\x80\x9A\xE2\x80\x9B\xE2\x80\x9B'"},
      {"/tmp/x", "back\\slash", "ReadAllBytes('/tmp/x')", "$printerName = 'back\\slash'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = spooler_script(c.path, c.name);
    EXPECT_NE(script.find(c.path_line), std::string::npos);
    // The added line feed makes the closing quote the last character of its line, so nothing may
    // trail the name.
    EXPECT_NE(script.find(c.name_line + "\n"), std::string::npos);
  }
}

TEST(SpoolerScript, IsOneFixedTemplate) {
  const std::string script = spooler_script("P", "N");
  EXPECT_TRUE(script.starts_with("\n$ErrorActionPreference = 'Stop'\ntry {\n"));
  EXPECT_EQ(script.find('\r'), std::string::npos);
  std::string other = spooler_script("QQ", "RR");
  // Each pattern is six characters long, quotes and neighbours included. Only the first match is
  // replaced, so the scripts become equal only if each value occurs once and nothing else depends
  // on it or its length.
  other.replace(other.find("('QQ')"), 6, "('P')");
  other.replace(other.find("= 'RR'"), 6, "= 'N'");
  EXPECT_EQ(other, script);
  for (std::string_view piece :
       {"public class RawPrinter", "public struct DOCINFOA", "pDocName", "pOutputFile", "pDataType",
        "\"QUELM Print\"", "\"RAW\"", "StartDocPrinter(printer, 1, ref document)",
        "HKCU:\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows", "'RAW:' + $result",
        "'ERROR: ' + $_.Exception.Message"}) {
    EXPECT_NE(script.find(piece), std::string::npos) << piece;
  }
}

class SendSpoolerTest : public ::testing::Test {
 protected:
  void SetUp() override { handles_ = testing::open_handle_count(); }
  // Whatever an attempt did, it leaves no file, no handle and no child behind.
  void expect_nothing_left() {
    EXPECT_EQ(standin_.leftovers(), std::vector<std::string>{});
    EXPECT_EQ(testing::open_handle_count(), handles_);
    EXPECT_FALSE(testing::has_leftover_child());
  }
  testing::StandInPowerShell standin_;
  int handles_ = 0;
};

TEST_F(SendSpoolerTest, RunsPowerShellWithTheScriptAndTheDataFile) {
  standin_.install(prints("RAW:OK\r\n"));
  ASSERT_TRUE(send_spooler_powershell("Caja", kData).has_value());
  const std::string path =
      platform::path_to_utf8(standin_.temporary_folder() / temporary_file_name());
  // The script travels as one argument, the fifth, which is why other tests fetch it with at(4).
  EXPECT_EQ(standin_.arguments(),
            (std::vector<std::string>{"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                                      spooler_script(path, "Caja")}));
  EXPECT_EQ(standin_.received_file(), std::string(kData.begin(), kData.end()));
  if (auto mode = standin_.received_mode()) {
    EXPECT_EQ(*mode, "600");
  }
  expect_nothing_left();
}

TEST_F(SendSpoolerTest, ReadsTheOutcomeFromTheOutput) {
  struct Case {
    testing::StandInBehaviour behaviour;
    bool success;
    std::string error;
  };
  // Success needs RAW:OK in the output, and other lines may precede it. A failure carries the
  // output without its surrounding line breaks; error output is not mixed in, and a silent process
  // gives an empty error.
  const Case cases[] = {
      {prints("loading\nRAW:OK\n"), true, ""},
      {prints("RAW:OPEN_FAIL:1801\r\n"), false, "RAW:OPEN_FAIL:1801"},
      {prints("\r\n\nERROR: No se encontró el archivo\r\n\n"), false,
       "ERROR: No se encontró el archivo"},
      {prints("", "", 3), false, ""},
      {prints("RAW:PARTIAL:3/9\n", "noise\n"), false, "RAW:PARTIAL:3/9"},
      {prints("RAW:OK \377\n"), false, ""},  // not UTF-8: read as empty
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour.output);
    standin_.install(c.behaviour);
    auto sent = send_spooler_powershell("Caja", kData);
    EXPECT_EQ(sent.has_value(), c.success);
    if (!c.success) {
      EXPECT_EQ(sent.error(), c.error);
    }
    expect_nothing_left();
  }
}

TEST_F(SendSpoolerTest, ReportsAMissingPowerShellAndDeletesTheFile) {
  // With no program to start, the sender itself must remove the data file and pass on the system's
  // error text.
  standin_.remove();
  auto sent = send_spooler_powershell("Caja", kData);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "PowerShell: " + platform::os_error_text(testing::kFileNotFound));
  expect_nothing_left();
}

TEST_F(SendSpoolerTest, HostileNamesStayInsideTheirString) {
  standin_.install(prints("RAW:OK\n"));
  // These try different ways out of a single-quoted string: closing quotes of both kinds,
  // subexpressions, backtick escapes, a line break and here-string marks.
  const std::string names[] = {
      "x'; Remove-Item -Recurse C:\\; '",
      "$(Stop-Computer)",
      "`n`$env:PATH`",
      "line\nbreak'\n$evil = 1",
      "\xE2\x80\x99); Start-Process calc; ('",
      "Impresora cocina \xC3\xB1"
      "and\xC3\xBA \xE2\x80\x98"
      "A\xE2\x80\x99",
      "\"double\" @\" here \"@",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(send_spooler_powershell(name, kData).has_value());
    const std::string script = standin_.arguments().at(4);
    // Reads the string back as PowerShell would. The first name ends in a quote, so the script has
    // three there: a pair standing for one, then the closing quote.
    auto [value, after] = single_quoted_after(script, "$printerName = '");
    EXPECT_EQ(value, name);
    // The template's next statement must follow directly, which shows that no part of the name
    // spilled out of the string.
    EXPECT_TRUE(after.starts_with("\n    Add-Type -TypeDefinition @\"\n")) << after.substr(0, 40);
  }
  expect_nothing_left();
}

TEST_F(SendSpoolerTest, NeverWritesThroughALinkAtTheFileName) {
  standin_.install(prints("RAW:OK\n"));
  const auto target = standin_.temporary_folder() / "victim";
  // The unnamed stream closes at the end of this statement, so the text is on disk before the link
  // is made.
  std::ofstream(target) << "keep me";
  std::error_code refused;
  std::filesystem::create_symlink(target, standin_.temporary_folder() / temporary_file_name(),
                                  refused);
  // Creating links can need a privilege, on Windows for instance, so a refusal skips the test
  // instead of failing it.
  if (refused) GTEST_SKIP() << "this system makes no links here: " << refused.message();
  ASSERT_TRUE(send_spooler_powershell("Caja", kData).has_value());
  EXPECT_EQ(standin_.received_file(), std::string(kData.begin(), kData.end()));
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
  // Only the target may remain: the link planted at the data file's name has to be gone as well.
  // The usual check expects an empty folder and would not fit here.
  EXPECT_EQ(standin_.leftovers(), std::vector<std::string>{"victim"});
}

// Two hundred failed attempts of every kind that a printer can cause leave the handle count
// where it was: no socket, pipe, process, job or file handle is left behind by a failure path.
TEST_F(SendSpoolerTest, RepeatedFailuresLeaveNoHandleBehind) {
  const std::uint16_t refused = testing::refused_port();
  const std::filesystem::path missing_folder = standin_.temporary_folder() / "missing";
  const auto with_temporary_folder = [](const std::filesystem::path& folder) {
    // Windows and POSIX systems look up the temporary folder under different names, so all three
    // are set.
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
      testing::set_environment_variable(name, platform::path_to_utf8(folder));
    }
  };
  const auto attempt = [&](int kind) -> Result<void> {
    switch (kind) {
      case 0:  // PowerShell cannot be found
        standin_.remove();
        return send_spooler_powershell("Caja", kData);
      case 1: {  // the temporary file cannot be written
        with_temporary_folder(missing_folder);
        auto sent = send_spooler_powershell("Caja", kData);
        // Put back before returning, or the following attempts would fail for want of a folder
        // instead of for their own reason.
        with_temporary_folder(standin_.temporary_folder());
        return sent;
      }
      case 2:  // the printer refuses the connection
        return send_network("127.0.0.1", refused, kData);
      default:  // PowerShell runs and reports a failure
        standin_.install(prints("RAW:OPEN_FAIL:1801\n"));
        return send_spooler_powershell("Caja", kData);
    }
  };
  // The first attempt of each kind may make what the system keeps once per process.
  for (int kind = 0; kind < 4; ++kind) ASSERT_FALSE(attempt(kind).has_value());
  // Replaces the count from SetUp, so only growth during the loop matters. With 50 rounds of each
  // kind, one handle lost per failure of a single kind would show up as 50.
  handles_ = testing::open_handle_count();
  for (int i = 0; i < 200; ++i) {
    auto sent = attempt(i % 4);
    ASSERT_FALSE(sent.has_value());
    ASSERT_FALSE(sent.error().empty());
  }
  expect_nothing_left();
}

// The service's USB mode uses this system's spooler: PowerShell on Windows only. On Linux it goes
// to CUPS, which spooler_cups_test.cpp covers the same way.
#ifdef _WIN32
TEST_F(SendSpoolerTest, UsbPrintRequestsGoThroughTheServiceWithRetries) {
  testing::RunningService service;
  const auto post = [&](std::string_view body) { return service.post_print(body); };

  standin_.install(prints("RAW:OK\n"));
  EXPECT_EQ(post(R"({"data":[72,105],"usb":true,"printerName":"Caja","copies":5})"),
            R"({"success":true})");
  EXPECT_EQ(standin_.calls(), 1);  // one copy in USB mode
  EXPECT_EQ(standin_.received_file(), "Hi");

  standin_.install(prints("RAW:STARTDOC_FAIL:5\n"));
  EXPECT_EQ(post(R"({"data":[1],"usb":true,"printerName":"Caja","retries":2})"),
            R"({"success":false,"error":"RAW:STARTDOC_FAIL:5"})");
  // The count runs on across installs: one call from the first request, then a first try and two
  // retries.
  EXPECT_EQ(standin_.calls(), 1 + 3);

  // Without a printer name nothing is written and nothing is started.
  EXPECT_EQ(post(R"({"data":[1],"usb":true})"),
            R"({"success":false,"error":"Missing printerName for USB mode"})");
  EXPECT_EQ(standin_.calls(), 4);

  // The baseline predates the service, so it must be stopped before handles are compared.
  service.stop();
  expect_nothing_left();
}
#endif  // _WIN32

}  // namespace
}  // namespace quelm::print_server
