#include "print_server/printer_state.hpp"

#include <string_view>

#include "text/json_text.hpp"

namespace quelm::print_server {
namespace {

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
  const bool stopped = state.online == false || state.cover_open == true ||
                       state.paper == Paper::End || state.paused == true ||
                       (state.error && *state.error != PrinterError::None);
  return stopped ? Readiness::NotReady : otherwise;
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
