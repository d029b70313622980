/*
 * Runs tables of cases through the functions that change and read a printer status. A control
 * command is applied to a given status and yields either a whole new status or an error text, so
 * the rows share no state and their order does not matter. The last table reads a status back as
 * the reason it is offline.
 */
#include "printer_status.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quelm::virtual_printer {
namespace {

TEST(PrinterStatus, AppliesTheCommandsOfTheControl) {
  const PrinterStatus cover_open{.cover_open = true};
  struct Case {
    std::string_view command;
    PrinterStatus before;
    PrinterStatus after;
  };
  const Case cases[] = {
      {"state", cover_open, cover_open},
      {"paper end", {}, {.paper = PaperSupply::End}},
      {"paper near-end", {}, {.paper = PaperSupply::NearEnd}},
      {"paper ok", {.paper = PaperSupply::End}, {}},
      {"cover open", {}, cover_open},
      {"cover closed", cover_open, {}},
      {"offline", {}, {.held_offline = true}},
      // Online again by hand; the open cover still keeps it offline.
      {"online", {.cover_open = true, .held_offline = true}, cover_open},
      {"error unrecoverable", {}, {.fault = Fault::Unrecoverable}},
      {"error recoverable", {}, {.fault = Fault::Recoverable}},
      {"error cutter", {}, {.fault = Fault::Cutter}},
      {"error none", {.fault = Fault::Cutter}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const auto after = apply_control_command(c.before, c.command);
    // A refused command leaves no status to compare, so the test stops here and later rows are not
    // run.
    ASSERT_TRUE(after.has_value()) << after.error();
    // The whole status is compared, so a command that also changed another field would fail.
    EXPECT_EQ(*after, c.after);
  }
}

TEST(PrinterStatus, RefusesWhatTheControlDoesNotKnow) {
  struct Case {
    std::string_view command;
    std::string_view error;
  };
  const std::string_view unknown =
      "unknown command; one of: state, paper ok|near-end|end, cover open|closed, online, "
      "offline, error none|recoverable|unrecoverable|cutter";
  // Matching is exact in case and spacing. "paper  end" has the word and a space but leaves "
  // end", which is no paper state, so the error lists the paper states; "paper" alone gets the
  // general error.
  const Case cases[] = {
      {"", unknown},
      {"paper", unknown},
      {"state now", unknown},
      {"online now", unknown},
      {"Paper end", unknown},
      {" paper end", unknown},
      {"paper  end", "paper is ok|near-end|end"},
      {"paper end ", "paper is ok|near-end|end"},
      {"paper 58", "paper is ok|near-end|end"},
      {"cover ajar", "cover is open|closed"},
      {"error", unknown},
      {"error minor", "error is none|recoverable|unrecoverable|cutter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const auto after = apply_control_command({}, c.command);
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error(), c.error);
  }
}

TEST(PrinterStatus, SaysWhyItIsOffline) {
  struct Case {
    PrinterStatus status;
    std::string_view cause;  // empty: online
  };
  // Paper near its end still counts as online. When several causes hold at once, as in the last
  // row, only the paper end is reported.
  const Case cases[] = {
      {{}, ""},
      {{.paper = PaperSupply::NearEnd}, ""},
      {{.paper = PaperSupply::End}, "paper end"},
      {{.cover_open = true}, "cover open"},
      {{.held_offline = true}, "offline"},
      {{.fault = Fault::Recoverable}, "recoverable error"},
      {{.paper = PaperSupply::End, .cover_open = true, .held_offline = true}, "paper end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(to_json(c.status));
    EXPECT_EQ(offline_cause(c.status), c.cause);
    // Both functions must agree: online exactly when there is no cause.
    EXPECT_EQ(is_online(c.status), c.cause.empty());
  }
}

}  // namespace
}  // namespace quelm::virtual_printer
