#pragma once

// The output folder: one PNG per receipt, beside it a text file of what the receipt skipped, and
// index.html listing every receipt of the folder, newest first.

#include <filesystem>
#include <string>
#include <vector>

#include "escpos_decoder.hpp"
#include "platform/result.hpp"
#include "renderer.hpp"

namespace quelm::virtual_printer {

// One line about a passed-over command: offset, bytes and reason.
std::string describe(const Skipped& skipped);

// Text made safe inside HTML.
std::string escape_html(std::string_view text);

class ReceiptFolder final {
 public:
  // Creates the folder when it is missing.
  static Result<ReceiptFolder> open(const std::filesystem::path& folder);

  // Saves the receipt as receipt-<UTC time>-<number>.png, never replacing a file, with its notes,
  // and rewrites index.html. Yields the PNG's path.
  Result<std::filesystem::path> save(const GrayImage& image, const std::vector<std::string>& notes);

  // Adds notes to a saved receipt and rewrites index.html.
  Result<void> add_notes(const std::filesystem::path& receipt,
                         const std::vector<std::string>& notes);

  const std::filesystem::path& folder() const { return folder_; }

 private:
  explicit ReceiptFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}
  Result<void> write_index();

  std::filesystem::path folder_;
  unsigned number_ = 0;
};

}  // namespace quelm::virtual_printer
