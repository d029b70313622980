#include "print_job.hpp"

#include <fmt/format.h>

namespace quelm::virtual_printer {

std::size_t footprint(const Operation& operation) {
  std::size_t size = sizeof operation;
  if (const auto* text = std::get_if<Text>(&operation)) size += text->utf8.size();
  if (const auto* image = std::get_if<RasterImage>(&operation)) size += image->bits.size();
  if (const auto* qr = std::get_if<QrCode>(&operation)) size += qr->data.size();
  if (const auto* barcode = std::get_if<Barcode>(&operation)) {
    size += barcode->data.size() * sizeof(int) + barcode->text.size();
  }
  if (const auto* skipped = std::get_if<Skipped>(&operation)) {
    size += skipped->bytes.size() + skipped->reason.size();
  }
  return size;
}

PrintJob::PrintJob(Renderer& renderer, ReceiptFolder& folder, PaperWidth paper,
                   const PrinterStatus& status, ReceiptLimits limits)
    : renderer_(renderer), folder_(folder), paper_(paper), status_(status), limits_(limits) {}

JobEvents PrintJob::feed(std::span<const std::uint8_t> bytes) {
  std::vector<Operation> operations = decoder_.feed(bytes);
  queued_.insert(queued_.end(), std::make_move_iterator(operations.begin()),
                 std::make_move_iterator(operations.end()));
  return go_on();
}

JobEvents PrintJob::go_on() {
  JobEvents events;
  take(events, false);
  return events;
}

JobEvents PrintJob::finish(const std::string& note) {
  std::vector<Operation> operations = decoder_.finish();
  queued_.insert(queued_.end(), std::make_move_iterator(operations.begin()),
                 std::make_move_iterator(operations.end()));
  JobEvents events;
  take(events, true);
  report_dropped(events);
  save(note, events);
  last_saved_.reset();
  return events;
}

JobEvents PrintJob::cut_short(const std::string& reason) {
  // Every cut queued closes a receipt; what follows the last one, or a receipt begun, is one more.
  std::size_t dropped = 0;
  bool begun = !receipt_.empty();
  for (const Operation& operation : queued_) {
    if (std::holds_alternative<StatusRequest>(operation)) continue;
    if (std::holds_alternative<Cut>(operation)) {
      ++dropped;
      begun = false;
    } else {
      begun = true;
    }
  }
  if (begun) ++dropped;
  queued_.clear();
  receipt_.clear();
  held_bytes_ = 0;
  JobEvents events;
  report_dropped(events);
  save(dropped == 0 ? fmt::format("{}; nothing was waiting to be drawn", reason)
                    : fmt::format("{}; {} {} not drawn by then dropped", reason, dropped,
                                  dropped == 1 ? "receipt" : "receipts"),
       events);
  last_saved_.reset();
  return events;
}

void PrintJob::take(JobEvents& events, bool all) {
  while (!queued_.empty()) {
    Operation operation = std::move(queued_.front());
    queued_.pop_front();
    if (const auto* request = std::get_if<StatusRequest>(&operation)) {
      events.replies.push_back(Reply{{status_answer(status_, request->query)}});
      continue;
    }
    const bool cut = std::holds_alternative<Cut>(operation);
    if (!is_online(status_)) {
      if (dropped_ == 0) dropped_because_ = offline_cause(status_);
      ++dropped_;
      if (!cut) continue;
      // The cut ends the receipt: what was drawn of it before the printer stopped is saved.
      report_dropped(events);
      if (receipt_.empty()) continue;
      save({}, events);
      if (!all) return;
      continue;
    }
    held_bytes_ += footprint(operation);
    receipt_.push_back(std::move(operation));
    if (cut) {
      report_dropped(events);
      save({}, events);
    } else if (receipt_.size() >= limits_.operations || held_bytes_ >= limits_.bytes) {
      save(fmt::format("receipt ended after {} commands without a cut", receipt_.size()), events);
    } else {
      continue;
    }
    if (!all) return;
  }
}

void PrintJob::report_dropped(JobEvents& events) {
  if (dropped_ == 0) return;
  events.dropped.push_back(fmt::format("not printed ({}): {} {} of a receipt dropped",
                                       dropped_because_, dropped_,
                                       dropped_ == 1 ? "command" : "commands"));
  dropped_ = 0;
  dropped_because_.clear();
}

void PrintJob::save(const std::string& extra_note, JobEvents& events) {
  std::vector<Operation> operations = std::move(receipt_);
  receipt_.clear();
  held_bytes_ = 0;
  Notes skipped_notes;
  for (const Operation& operation : operations) {
    if (const auto* skipped = std::get_if<Skipped>(&operation)) {
      skipped_notes.add(describe(*skipped));
    }
  }
  if (!prints_anything(operations)) {
    Notes notes = skipped_notes;
    if (!extra_note.empty()) notes.add(extra_note);
    settings_ = settings_after(operations, settings_);
    if (notes.empty()) return;
    // What was skipped after the last cut (a drawer kick, a command cut short by the end of the
    // stream) is shown beside the job's last receipt; a job that printed nothing at all still
    // gets an entry of its own that lists it.
    if (last_saved_) {
      if (auto added = folder_.add_notes(*last_saved_, notes); !added) {
        events.errors.push_back(added.error());
      }
      return;
    }
    auto saved = folder_.save_notes(notes);
    if (!saved) {
      events.errors.push_back(saved.error());
      return;
    }
    last_saved_ = saved->number;
    events.saved.push_back(saved->path);
    return;
  }
  RenderedReceipt rendered = renderer_.render(operations, paper_, settings_);
  settings_ = rendered.settings;
  // What could not be drawn first: past the limit of notes, only passed-over commands are lost.
  Notes notes = std::move(rendered.notes);
  if (!extra_note.empty()) notes.add(extra_note);
  notes.add(skipped_notes);
  auto saved = folder_.save(rendered.image, notes);
  if (!saved) {
    events.errors.push_back(saved.error());
    return;
  }
  last_saved_ = saved->number;
  events.saved.push_back(saved->path);
}

}  // namespace quelm::virtual_printer
