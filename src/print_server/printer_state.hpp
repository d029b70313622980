#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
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

// The ESC/POS real-time status requests, in the order their one-byte answers come back: the
// printer's status, the cause of being offline, the cause of an error, the roll paper sensor
// (DLE EOT 1 to 4). A printer answers them as they arrive, even while offline or in error.
inline constexpr std::array<std::uint8_t, 12> REAL_TIME_STATUS_REQUESTS = {
    0x10, 0x04, 0x01, 0x10, 0x04, 0x02, 0x10, 0x04, 0x03, 0x10, 0x04, 0x04};

// The state the four answers to REAL_TIME_STATUS_REQUESTS describe, or Unknown when any of them
// lacks the fixed bits every status answer carries (bit 1 and bit 4 set, bits 0 and 7 clear).
PrinterState decode_real_time_status(std::span<const std::uint8_t, 4> answers);

// A printer installed in this system's spooler.
struct InstalledPrinter {
  std::string name;
  bool is_default = false;
  PrinterState state{};
};

// {"printers":[{"name":...,"default":bool,"status":{...}},...]}
std::string to_json(const std::vector<InstalledPrinter>& printers);

}  // namespace quelm::print_server
