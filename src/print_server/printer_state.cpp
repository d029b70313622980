/*
 * Decodes the four status bytes of a raw printer into a PrinterState and writes states as compact
 * JSON. Decoding validates the bytes together, fills the fields from single bits, and only then
 * lets readiness_of fold those fields into one readiness. Both JSON writers build their text by
 * appending to one string, and the printer list reuses the single-state writer for each entry.
 */
#include "print_server/printer_state.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string_view>

#include "text/json_text.hpp"

namespace quelm::print_server {
namespace {

// The last enumerator leaves the switch and shares the final return, so even a value outside the
// enum yields a word. The other overloads below work the same way.
std::string_view word(Readiness readiness) {
  switch (readiness) {
    case Readiness::Ready:
      return "ready";
    case Readiness::Printing:
      return "printing";
    case Readiness::NotReady:
      return "not_ready";
    case Readiness::Unknown:
      break;
  }
  return "unknown";
}

std::string_view word(Paper paper) {
  switch (paper) {
    case Paper::Ok:
      return "ok";
    case Paper::NearEnd:
      return "near_end";
    case Paper::End:
      break;
  }
  return "end";
}

std::string_view word(PrinterError error) {
  switch (error) {
    case PrinterError::None:
      return "none";
    case PrinterError::Recoverable:
      return "recoverable";
    case PrinterError::Unrecoverable:
      return "unrecoverable";
    case PrinterError::Cutter:
      return "cutter";
    case PrinterError::Other:
      break;
  }
  return "other";
}

std::string_view word(bool value) { return value ? "true" : "false"; }

// `"key":value` with null for a field nobody could tell.
template <typename T>
void append_field(std::string& out, std::string_view key, const std::optional<T>& value) {
  // The comma comes first without a check, so a member must already have been written; to_json
  // opens with "state" for that reason.
  out += ",\"";
  out += key;
  out += "\":";
  if (!value) {
    out += "null";
  } else if constexpr (std::is_same_v<T, bool>) {
    out += word(*value);
  } else {
    out += '"';
    out += word(*value);
    out += '"';
  }
}

}  // namespace

Readiness readiness_of(const PrinterState& state, Readiness otherwise) {
  if (state.readiness == Readiness::Unknown) return Readiness::Unknown;
  // An empty optional equals neither true nor false, so an unknown field does not stop the
  // printer. The error needs its own presence test because an empty optional compares unequal to
  // None and would count as an error.
  const bool stopped = state.online == false || state.cover_open == true ||
                       state.paper == Paper::End || state.paused == true ||
                       (state.error && *state.error != PrinterError::None);
  return stopped ? Readiness::NotReady : otherwise;
}

PrinterState decode_real_time_status(std::span<const std::uint8_t, 4> answers) {
  constexpr std::uint8_t kFixedMask = 0x93;
  constexpr std::uint8_t kFixedBits = 0x12;
  // One bad byte rejects all four, since the answers are told apart only by position. For example
  // 0x16 & 0x93 is 0x12 and passes, while 0x00 gives 0 and fails.
  if (std::ranges::any_of(answers, [](std::uint8_t b) { return (b & kFixedMask) != kFixedBits; })) {
    return unknown_state(
        fmt::format("Respuesta de estado inválida: {:02x}", fmt::join(answers, " ")));
  }
  // The shift binds tighter than the &, so this moves bit n to the lowest place and then isolates
  // it.
  const auto bit = [](std::uint8_t answer, unsigned n) { return (answer >> n & 1) != 0; };
  const std::uint8_t printer = answers[0], offline = answers[1], error = answers[2],
                     paper = answers[3];

  // paused is left empty here and becomes null in the JSON, because none of the four answers sets
  // it.
  PrinterState state{.readiness = Readiness::Ready};
  state.online = !bit(printer, 3);
  state.feed_button = bit(printer, 6);
  state.cover_open = bit(offline, 2);
  // Both bits of a sensor pair are set together; the paper-end stop of the offline cause counts
  // too, for printers whose roll sensor says less.
  if ((paper & 0x60) == 0x60 || bit(offline, 5)) {
    state.paper = Paper::End;
  } else if ((paper & 0x0c) == 0x0c) {
    state.paper = Paper::NearEnd;
  } else {
    state.paper = Paper::Ok;
  }
  // The gravest cause first; an error the offline cause reports without a cause of its own is
  // still an error.
  if (bit(error, 5)) {
    state.error = PrinterError::Unrecoverable;
  } else if (bit(error, 3)) {
    state.error = PrinterError::Cutter;
  } else if (bit(error, 6) || bit(error, 2)) {
    state.error = PrinterError::Recoverable;
  } else if (bit(offline, 6)) {
    state.error = PrinterError::Other;
  } else {
    state.error = PrinterError::None;
  }
  // This has to follow the field assignments: it reads them, and earlier it would find them empty
  // and report Ready.
  state.readiness = readiness_of(state);
  return state;
}

PrinterState unknown_state(std::string reason) {
  return PrinterState{.readiness = Readiness::Unknown, .reason = std::move(reason)};
}

std::string to_json(const PrinterState& state) {
  std::string out = "{\"state\":\"";
  out += word(state.readiness);
  out += '"';
  append_field(out, "online", state.online);
  append_field(out, "coverOpen", state.cover_open);
  append_field(out, "paper", state.paper);
  append_field(out, "error", state.error);
  append_field(out, "paused", state.paused);
  append_field(out, "feedButton", state.feed_button);
  out += ",\"reason\":";
  if (state.reason.empty()) {
    out += "null";
  } else {
    text::append_json_string(out, state.reason);
  }
  out += '}';
  return out;
}

std::string to_json(const std::vector<InstalledPrinter>& printers) {
  std::string out = "{\"printers\":[";
  for (const InstalledPrinter& printer : printers) {
    // The address identifies the first element, so a comma precedes each later one and an empty
    // list gives [].
    if (&printer != printers.data()) out += ',';
    out += "{\"name\":";
    text::append_json_string(out, printer.name);
    out += ",\"default\":";
    out += word(printer.is_default);
    out += ",\"status\":";
    out += to_json(printer.state);
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace quelm::print_server
