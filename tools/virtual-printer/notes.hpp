#pragma once

// What a receipt could not print or passed over, as the lines of its index entry.

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quelm::virtual_printer {

// The most lines one receipt lists; a stream that repeats a fault thousands of times must not
// grow the notes, or the index, without end.
inline constexpr std::size_t kMaxNotes = 200;

// Notes in the order they first came, each once with the number of times it came, and no more than
// kMaxNotes of them; the rest are counted.
class Notes final {
 public:
  void add(std::string note);
  void add(const Notes& other);

  bool empty() const { return notes_.empty() && left_out_ == 0; }
  // One line per note, "(N times)" after a repeated one, and a last line for those left out.
  std::vector<std::string> lines() const;

 private:
  void add(std::string note, std::size_t times);

  std::vector<std::pair<std::string, std::size_t>> notes_;  // with the times each came
  std::unordered_map<std::string, std::size_t> positions_;  // in notes_
  std::size_t left_out_ = 0;
};

}  // namespace quelm::virtual_printer
