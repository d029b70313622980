#pragma once

// The output folder: one PNG per receipt, beside it a text file of what the receipt could not
// print or passed over, and index.html listing the receipts, newest first.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>

#include "escpos_decoder.hpp"
#include "notes.hpp"
#include "platform/result.hpp"
#include "png.hpp"

namespace quelm::virtual_printer {

// One line about a passed-over command: offset, bytes and reason.
std::string describe(const Skipped& skipped);

// Text made safe inside HTML.
std::string escape_html(std::string_view text);

// How many receipts the folder keeps unless told otherwise.
inline constexpr std::size_t kDefaultKeptReceipts = 200;

// A saved receipt: its number, which orders the receipts, and the file that shows it (its image,
// or its notes when it printed nothing).
struct SavedReceipt {
  std::uint64_t number = 0;
  std::filesystem::path path;
};

// Keeps the newest `keep` receipts: saving one more removes the oldest's files. The index is
// written from what the folder holds in memory, so saving costs the same however many receipts
// came before. Not for use by several threads at once.
class ReceiptFolder final {
 public:
  // Creates the folder when it is missing, and takes in the receipts an earlier run left there
  // (the newest `keep` of them; the older ones are removed), so that numbering goes on after them.
  // Only plain files named exactly as the printer names them are taken in or removed, with the
  // temporary files of a run that stopped while writing. Fails, touching nothing, when the folder
  // holds an index.html that the printer did not write.
  static Result<ReceiptFolder> open(const std::filesystem::path& folder,
                                    std::size_t keep = kDefaultKeptReceipts);

  // Saves a receipt as receipt-<number>-<UTC time>.png, with its notes in a .txt file of the same
  // name, and rewrites index.html.
  Result<SavedReceipt> save(const GrayImage& image, const Notes& notes);
  // Lists a job that printed nothing but still passed over commands: its notes alone.
  Result<SavedReceipt> save_notes(const Notes& notes);
  // Adds notes to a saved receipt and rewrites index.html; a receipt no longer kept is left alone.
  Result<void> add_notes(std::uint64_t number, const Notes& notes);

  const std::filesystem::path& folder() const { return folder_; }

 private:
  struct Entry {
    std::uint64_t number = 0;
    std::string name;  // of its files, without the extension
    bool printed = false;
    Notes notes;
  };

  ReceiptFolder(std::filesystem::path folder, std::size_t keep)
      : folder_(std::move(folder)), keep_(keep) {}
  Result<SavedReceipt> add(const GrayImage* image, const Notes& notes);
  Result<void> write_notes(const Entry& entry) const;
  Result<void> write_index() const;
  // Removes the oldest receipts' files until no more than keep_ are left.
  void remove_oldest();

  std::filesystem::path folder_;
  std::size_t keep_;
  std::deque<Entry> entries_;  // oldest first
  std::uint64_t next_number_ = 1;
};

}  // namespace quelm::virtual_printer
