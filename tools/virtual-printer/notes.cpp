#include "notes.hpp"

#include <fmt/format.h>

namespace quelm::virtual_printer {

void Notes::add(std::string note, std::size_t times) {
  if (const auto found = positions_.find(note); found != positions_.end()) {
    notes_[found->second].second += times;
  } else if (notes_.size() < kMaxNotes) {
    positions_.emplace(note, notes_.size());
    notes_.emplace_back(std::move(note), times);
  } else {
    left_out_ += times;
  }
}

void Notes::add(std::string note) { add(std::move(note), 1); }

void Notes::add(const Notes& other) {
  for (const auto& [note, times] : other.notes_) add(note, times);
  left_out_ += other.left_out_;
}

std::vector<std::string> Notes::lines() const {
  std::vector<std::string> lines;
  for (const auto& [note, times] : notes_) {
    lines.push_back(times == 1 ? note : fmt::format("{} ({} times)", note, times));
  }
  if (left_out_ > 0) {
    lines.push_back(
        fmt::format("and {} more note{} not listed", left_out_, left_out_ == 1 ? "" : "s"));
  }
  return lines;
}

}  // namespace quelm::virtual_printer
