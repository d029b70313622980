/*
 * Models the printer's condition as a plain value and translates it both ways: control words into
 * a PrinterStatus, and a PrinterStatus into status bytes or JSON. Nothing is kept between calls;
 * the caller passes a state in and stores the one it gets back. Being online is derived each time
 * from the cause of being offline, so the status byte and the JSON cannot disagree about it. The
 * word tables serve parsing, error texts and output alike.
 */
#include "printer_status.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace quelm::virtual_printer {

namespace {

// Bits 1 and 4 are always set and bits 0 and 7 never in the answers to DLE EOT.
constexpr std::uint8_t kFixedBits = 0x12;

// The order here is also the order in which a refused word's message lists the choices. A value
// without a row could not be set by a command and would appear as an empty word in the JSON.
constexpr std::array<std::pair<std::string_view, PaperSupply>, 3> kPaperWords = {{
    {"ok", PaperSupply::Ok},
    {"near-end", PaperSupply::NearEnd},
    {"end", PaperSupply::End},
}};
constexpr std::array<std::pair<std::string_view, Fault>, 4> kFaultWords = {{
    {"none", Fault::None},
    {"recoverable", Fault::Recoverable},
    {"unrecoverable", Fault::Unrecoverable},
    {"cutter", Fault::Cutter},
}};

// The view points into the table's string literals, so it stays valid after the call.
template <typename Value, std::size_t size>
std::string_view word_of(const std::array<std::pair<std::string_view, Value>, size>& words,
                         Value value) {
  for (const auto& [word, named] : words) {
    if (named == value) return word;
  }
  return {};
}

template <typename Value, std::size_t size>
Result<Value> named(const std::array<std::pair<std::string_view, Value>, size>& words,
                    std::string_view what, std::string_view word) {
  for (const auto& [name, value] : words) {
    if (name == word) return value;
  }
  std::string known;
  // Only the first word finds `known` empty, so bars stand between words only: "ok|near-end|end".
  for (const auto& [name, value] : words) known += (known.empty() ? "" : "|") + std::string(name);
  return failure(fmt::format("{} is {}", what, known));
}

}  // namespace

bool is_online(const PrinterStatus& status) { return offline_cause(status).empty(); }

std::string offline_cause(const PrinterStatus& status) {
  // The first match wins: with the paper ended and the cover open, the cause is "paper end". Each
  // offline state must yield a non-empty text, because is_online tests for just that.
  if (status.paper == PaperSupply::End) return "paper end";
  if (status.cover_open) return "cover open";
  if (status.fault != Fault::None) {
    return fmt::format("{} error", word_of(kFaultWords, status.fault));
  }
  if (status.held_offline) return "offline";
  return {};
}

std::uint8_t status_answer(const PrinterStatus& status, StatusQuery query) {
  const auto bit = [](bool set, unsigned bits) { return set ? bits : 0u; };
  const bool paper_end = status.paper == PaperSupply::End;
  // The near-end sensor finds no paper either once the roll has ended.
  const bool near_end = status.paper != PaperSupply::Ok;
  unsigned answer = kFixedBits;
  switch (query) {
    case StatusQuery::Printer:
      // Bit 2 is the drawer connector (low), bit 6 the feed button (never pressed here). A
      // recoverable fault leaves the printer waiting to come back online by itself.
      answer |= bit(!is_online(status), 0x08) | bit(status.fault == Fault::Recoverable, 0x20);
      break;
    // A printer that is merely held offline sets no bit here and answers 0x12, while the Printer
    // query answers 0x1A.
    case StatusQuery::OfflineCause:
      // Bit 3, paper fed by the feed button, is never set here.
      answer |= bit(status.cover_open, 0x04) | bit(paper_end, 0x20) |
                bit(status.fault != Fault::None, 0x40);
      break;
    case StatusQuery::ErrorCause:
      answer |= bit(status.fault == Fault::Cutter, 0x08) |
                bit(status.fault == Fault::Unrecoverable, 0x20) |
                bit(status.fault == Fault::Recoverable, 0x40);
      break;
    case StatusQuery::RollPaper:
      // The end of the paper sets both pairs, 0x12 | 0x0C | 0x60 = 0x7E; near end alone gives
      // 0x1E.
      answer |= bit(near_end, 0x0C) | bit(paper_end, 0x60);
      break;
    case StatusQuery::PaperSensor:
      // GS r 1 has no fixed bits: near end in bits 0 and 1, end in bits 2 and 3.
      answer = bit(near_end, 0x03) | bit(paper_end, 0x0C);
      break;
    case StatusQuery::Drawer:
      answer = 0x00;
      break;
  }
  return static_cast<std::uint8_t>(answer);
}

Result<PaperSupply> paper_supply_named(std::string_view word) {
  return named(kPaperWords, "paper", word);
}

Result<Fault> fault_named(std::string_view word) { return named(kFaultWords, "error", word); }

Result<PrinterStatus> apply_control_command(PrinterStatus status, std::string_view command) {
  const std::size_t space = command.find(' ');
  // Without a space, `space` is npos and substr takes the whole command.
  const std::string_view verb = command.substr(0, space);
  const std::string_view argument =
      space == std::string_view::npos ? std::string_view() : command.substr(space + 1);
  // Told apart from an empty argument: "paper" is an unknown command, but "paper " gets the list
  // of paper words, and "state " is refused.
  const bool alone = space == std::string_view::npos;
  if (verb == "state" && alone) return status;
  if ((verb == "online" || verb == "offline") && alone) {
    // "online" lifts only the hold; an open cover, ended paper or a fault still keeps the printer
    // offline.
    status.held_offline = verb == "offline";
    return status;
  }
  if (verb == "paper" && !alone) {
    auto paper = paper_supply_named(argument);
    if (!paper) return failure(paper.error());
    status.paper = *paper;
    return status;
  }
  if (verb == "cover" && !alone) {
    // Checked before the assignment, which would otherwise take any unknown word as closed.
    if (argument != "open" && argument != "closed") return failure("cover is open|closed");
    status.cover_open = argument == "open";
    return status;
  }
  if (verb == "error" && !alone) {
    auto fault = fault_named(argument);
    if (!fault) return failure(fault.error());
    status.fault = *fault;
    return status;
  }
  return failure(
      "unknown command; one of: state, paper ok|near-end|end, cover open|closed, online, "
      "offline, error none|recoverable|unrecoverable|cutter");
}

std::string to_json(const PrinterStatus& status) {
  // Doubled braces print as single ones. The words need no JSON escaping, as they all come from
  // fixed literals.
  return fmt::format(R"({{"online":{},"paper":"{}","cover":"{}","error":"{}","heldOffline":{}}})",
                     is_online(status), word_of(kPaperWords, status.paper),
                     status.cover_open ? "open" : "closed", word_of(kFaultWords, status.fault),
                     status.held_offline);
}

}  // namespace quelm::virtual_printer
