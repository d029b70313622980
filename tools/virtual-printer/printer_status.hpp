#pragma once

// What the printer reports to status requests, and the one-line commands that change it while it
// runs. Pure: no I/O.

#include <cstdint>
#include <string>
#include <string_view>

#include "escpos_decoder.hpp"
#include "platform/result.hpp"

namespace quelm::virtual_printer {

enum class PaperSupply { Ok, NearEnd, End };
enum class Fault { None, Recoverable, Unrecoverable, Cutter };

struct PrinterStatus {
  PaperSupply paper = PaperSupply::Ok;
  bool cover_open = false;
  // Taken offline on purpose (an option or the control); an open cover, the end of the paper and
  // a fault take the printer offline as well, whatever this says.
  bool held_offline = false;
  Fault fault = Fault::None;
  bool operator==(const PrinterStatus&) const = default;
};

// Online unless held offline, the cover is open, the paper has ended or a fault occurred, as a
// printer reports it. Only an online printer prints.
bool is_online(const PrinterStatus& status);

// Why an offline printer does not print ("paper end", "cover open", ...); empty when online.
std::string offline_cause(const PrinterStatus& status);

// The byte a printer in this state answers to the request.
std::uint8_t status_answer(const PrinterStatus& status, StatusQuery query);

// The words of the options and of the control: "ok", "near-end", "end"; "none", "recoverable",
// "unrecoverable", "cutter".
Result<PaperSupply> paper_supply_named(std::string_view word);
Result<Fault> fault_named(std::string_view word);

// One command of the control, without its line end: "state", "paper ok|near-end|end",
// "cover open|closed", "online", "offline" or "error none|recoverable|unrecoverable|cutter".
// Yields the state after it; a command not understood yields why and changes nothing.
Result<PrinterStatus> apply_control_command(PrinterStatus status, std::string_view command);

// One line of JSON, as the control answers:
// {"online":bool,"paper":"ok"|"near-end"|"end","cover":"open"|"closed",
//  "error":"none"|"recoverable"|"unrecoverable"|"cutter","heldOffline":bool}
std::string to_json(const PrinterStatus& status);

}  // namespace quelm::virtual_printer
