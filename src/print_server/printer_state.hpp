#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quelm::print_server {

// Whether a printer can take a receipt now.
enum class Readiness {
  Ready,     // nothing keeps it from printing
  Printing,  // busy with a job (this service's, or one the spooler is sending)
  NotReady,  // offline, cover open, out of paper, in error or paused: a job would not print
  Unknown,   // it could not be asked, or its answer made no sense; `reason` says which
};

enum class Paper { Ok, NearEnd, End };

enum class PrinterError { None, Recoverable, Unrecoverable, Cutter, Other };

// What is known of one printer. A field left empty is one its source cannot tell: the spooler
// knows nothing of a feed button, a printer that did not answer knows nothing at all.
struct PrinterState {
  Readiness readiness = Readiness::Unknown;
  std::optional<bool> online{};
  std::optional<bool> cover_open{};
  std::optional<Paper> paper{};
  std::optional<PrinterError> error{};
  std::optional<bool> paused{};
  std::optional<bool> feed_button{};
  // Why the state is unknown, or what the source said besides the fields above (a spooler's own
  // words); empty when there is nothing to add.
  std::string reason{};
};

// NotReady when a field says the printer cannot print (offline, cover open, paper end, an error,
// paused), otherwise `otherwise`. Unknown stays unknown.
Readiness readiness_of(const PrinterState& state, Readiness otherwise = Readiness::Ready);

// A state that nothing could be learnt for, and why.
PrinterState unknown_state(std::string reason);

// The compact JSON object of a state, as /status answers it and /printers lists it:
// {"state":"ready"|"printing"|"not_ready"|"unknown","online":bool|null,"coverOpen":bool|null,
//  "paper":"ok"|"near_end"|"end"|null,"error":"none"|"recoverable"|"unrecoverable"|"cutter"|
//  "other"|null,"paused":bool|null,"feedButton":bool|null,"reason":string|null}
std::string to_json(const PrinterState& state);

// A printer installed in this system's spooler.
struct InstalledPrinter {
  std::string name;
  bool is_default = false;
  PrinterState state{};
};

// {"printers":[{"name":...,"default":bool,"status":{...}},...]}
std::string to_json(const std::vector<InstalledPrinter>& printers);

}  // namespace quelm::print_server
