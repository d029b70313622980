#pragma once

// One job: the stream of one connection, decoded and cut into receipts, each drawn and saved as
// soon as it is cut. As on a printer, the settings (alignment, size, style, font, line spacing,
// code page, barcode settings) carry from one receipt to the next until ESC @; each job starts
// from the power-on settings. Status requests are answered from the printer's state of the moment
// they are taken, and while that state keeps the printer offline (paper end, cover open, ...)
// what the job sends is taken and dropped instead of drawn, as a stopped printer does.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "escpos_decoder.hpp"
#include "printer_status.hpp"
#include "receipt_folder.hpp"
#include "renderer.hpp"

namespace quelm::virtual_printer {

// A stream that never cuts still ends a receipt at these, so that memory and the time spent on
// one receipt stay bounded. A receipt draws at most kMaxReceiptDots rows, so a few megabytes of
// commands is more than any receipt can show.
struct ReceiptLimits {
  std::size_t operations = 100000;
  std::size_t bytes = 4 << 20;  // roughly, of the operations held
};

// What the printer answers a status request with.
struct Reply {
  std::vector<std::uint8_t> bytes;
  bool operator==(const Reply&) const = default;
};

// What some bytes of a job brought about.
struct JobEvents {
  std::vector<Reply> replies;  // answers to status requests, for the host, in order
  std::vector<std::filesystem::path> saved;
  // What an offline printer dropped, one line per receipt, for the log.
  std::vector<std::string> dropped;
  std::vector<std::string> errors;
};

class PrintJob final {
 public:
  // `renderer`, `folder` and `status` must outlive the job; `status` may change between calls.
  PrintJob(Renderer& renderer, ReceiptFolder& folder, PaperWidth paper, const PrinterStatus& status,
           ReceiptLimits limits = {});

  // Decodes the bytes and goes on with the job until one receipt is saved; what comes after it
  // stays queued, so that one buffer full of cuts cannot keep a printer that serves several
  // clients from the others for the thousands of receipts it holds.
  JobEvents feed(std::span<const std::uint8_t> bytes);
  // True while decoded commands wait for go_on().
  bool has_queued() const { return !queued_.empty(); }
  // Goes on with the queued commands until one more receipt is saved.
  JobEvents go_on();
  // The end of the stream: does all that is queued and saves what came after the last cut.
  // `note`, if any, is listed with the job's last receipt (or an entry of its own when the job
  // printed nothing).
  JobEvents finish(const std::string& note = {});
  // The end of a job whose time is up: nothing more is drawn. What is queued, the receipt begun
  // and what the decoder holds are dropped, and `reason` with the number of receipts dropped is
  // listed with the job's last receipt (or an entry of its own).
  JobEvents cut_short(const std::string& reason);

 private:
  // Takes queued commands until one receipt is saved, or all of them when `all`.
  void take(JobEvents& events, bool all);
  void save(const std::string& extra_note, JobEvents& events);
  // Says what was dropped since the last receipt ended, if anything.
  void report_dropped(JobEvents& events);

  Renderer& renderer_;
  ReceiptFolder& folder_;
  PaperWidth paper_;
  const PrinterStatus& status_;
  ReceiptLimits limits_;
  Decoder decoder_;
  std::deque<Operation> queued_;
  std::vector<Operation> receipt_;
  std::size_t held_bytes_ = 0;
  PrintSettings settings_;
  std::optional<std::uint64_t> last_saved_;  // the number of the job's last receipt
  std::size_t dropped_ = 0;                  // commands dropped since the last receipt ended
  std::string dropped_because_;              // why the first of them was
};

// Roughly the memory an operation holds.
std::size_t footprint(const Operation& operation);

}  // namespace quelm::virtual_printer
