#include "receipt_folder.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <system_error>

namespace quelm::virtual_printer {

namespace {

// Receipt numbers are written with this many digits, so that the names sort in the order the
// receipts came: a thousand receipts a second for thirty years.
constexpr int kNumberDigits = 12;
constexpr std::string_view kPrefix = "receipt-";

// Writes through a temporary file and a rename, so that a browser reloading the index, or a
// reader of a receipt, never sees half a file.
Result<void> write_whole_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::path partial = path;
  partial += ".partial";
  {
    std::ofstream file(partial, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!file.flush()) return failure(fmt::format("cannot write {}", partial.string()));
  }
  std::error_code error;
  std::filesystem::rename(partial, path, error);
  if (error) return failure(fmt::format("cannot write {}: {}", path.string(), error.message()));
  return {};
}

std::filesystem::path with_extension(const std::filesystem::path& folder, const std::string& name,
                                     std::string_view extension) {
  return folder / (name + std::string(extension));
}

// The number of a receipt's file name (receipt-<12 digits>-<time>.png or .txt), or 0 for any other
// name: files of earlier versions, or the user's own, are left alone.
std::uint64_t receipt_number(std::string_view name) {
  if (!name.starts_with(kPrefix)) return 0;
  name.remove_prefix(kPrefix.size());
  if (name.size() <= kNumberDigits || name[kNumberDigits] != '-') return 0;
  std::uint64_t number = 0;
  for (const char c : name.substr(0, kNumberDigits)) {
    if (c < '0' || c > '9') return 0;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return number;
}

}  // namespace

std::string describe(const Skipped& skipped) {
  std::string bytes;
  for (const std::uint8_t byte : skipped.bytes) bytes += fmt::format(" {:02X}", byte);
  if (skipped.length > skipped.bytes.size()) bytes += " …";
  return fmt::format("offset {}, {} byte{}:{}: {}", skipped.offset, skipped.length,
                     skipped.length == 1 ? "" : "s", bytes, skipped.reason);
}

std::string escape_html(std::string_view text) {
  std::string result;
  for (const char c : text) {
    switch (c) {
      case '&':
        result += "&amp;";
        break;
      case '<':
        result += "&lt;";
        break;
      case '>':
        result += "&gt;";
        break;
      case '"':
        result += "&quot;";
        break;
      default:
        result += c;
    }
  }
  return result;
}

Result<ReceiptFolder> ReceiptFolder::open(const std::filesystem::path& folder, std::size_t keep) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return failure(fmt::format("cannot create {}: {}", folder.string(), error.message()));
  ReceiptFolder receipts(folder, std::max<std::size_t>(keep, 1));
  std::map<std::uint64_t, Entry> found;
  std::filesystem::directory_iterator entry(folder, error);
  for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    const std::filesystem::path& path = entry->path();
    const std::string extension = path.extension().string();
    const std::uint64_t number = receipt_number(path.filename().string());
    if (number == 0 || (extension != ".png" && extension != ".txt")) continue;
    Entry& receipt = found[number];
    receipt.number = number;
    receipt.name = path.stem().string();
    if (extension == ".png") {
      receipt.printed = true;
    } else {
      std::ifstream file(path);
      for (std::string line; std::getline(file, line);) receipt.notes.add(line);
    }
  }
  if (error) return failure(fmt::format("cannot list {}: {}", folder.string(), error.message()));
  for (auto& [number, receipt] : found) receipts.entries_.push_back(std::move(receipt));
  if (!found.empty()) receipts.next_number_ = found.rbegin()->first + 1;
  receipts.remove_oldest();
  if (auto written = receipts.write_index(); !written) return failure(written.error());
  return receipts;
}

Result<SavedReceipt> ReceiptFolder::save(const GrayImage& image, const Notes& notes) {
  return add(&image, notes);
}

Result<SavedReceipt> ReceiptFolder::save_notes(const Notes& notes) { return add(nullptr, notes); }

Result<SavedReceipt> ReceiptFolder::add(const GrayImage* image, const Notes& notes) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  Entry entry;
  entry.number = next_number_++;
  entry.name = fmt::format("{}{:0{}}-{:%Y%m%d-%H%M%S}", kPrefix, entry.number, kNumberDigits, now);
  entry.printed = image != nullptr;
  entry.notes.add(notes);
  const std::filesystem::path image_path = with_extension(folder_, entry.name, ".png");
  if (image != nullptr) {
    std::filesystem::path partial = image_path;
    partial += ".partial";
    if (auto written = write_png(partial, *image); !written) return failure(written.error());
    std::error_code error;
    std::filesystem::rename(partial, image_path, error);
    if (error) {
      std::filesystem::remove(partial, error);
      return failure(fmt::format("cannot write {}: {}", image_path.string(), error.message()));
    }
  }
  if (auto written = write_notes(entry); !written) return failure(written.error());
  const SavedReceipt saved{
      entry.number, image != nullptr ? image_path : with_extension(folder_, entry.name, ".txt")};
  entries_.push_back(std::move(entry));
  remove_oldest();
  if (auto written = write_index(); !written) return failure(written.error());
  return saved;
}

Result<void> ReceiptFolder::add_notes(std::uint64_t number, const Notes& notes) {
  const auto entry = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& kept) { return kept.number == number; });
  if (entry == entries_.end()) return {};
  entry->notes.add(notes);
  if (auto written = write_notes(*entry); !written) return written;
  return write_index();
}

Result<void> ReceiptFolder::write_notes(const Entry& entry) const {
  const std::filesystem::path path = with_extension(folder_, entry.name, ".txt");
  if (entry.notes.empty()) return {};
  std::string text;
  for (const std::string& line : entry.notes.lines()) text += line + "\n";
  return write_whole_file(path, text);
}

void ReceiptFolder::remove_oldest() {
  while (entries_.size() > keep_) {
    // A file already gone, removed by hand say, is no failure; one that cannot be removed stays,
    // out of the index.
    std::error_code ignored;
    std::filesystem::remove(with_extension(folder_, entries_.front().name, ".png"), ignored);
    std::filesystem::remove(with_extension(folder_, entries_.front().name, ".txt"), ignored);
    entries_.pop_front();
  }
}

Result<void> ReceiptFolder::write_index() const {
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>Receipts</title>\n<style>\n"
      "body { font-family: sans-serif; background: #d8d8d8; margin: 2em; }\n"
      "section { display: flex; gap: 2em; align-items: flex-start; margin-bottom: 3em; }\n"
      "img { box-shadow: 0 2px 8px #0006; }\n"
      "ul { font-family: monospace; font-size: 0.9em; }\n"
      "</style>\n</head>\n<body>\n<h1>Receipts</h1>\n";
  for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
    const std::string name = escape_html(entry->name);
    if (entry->printed) {
      html += fmt::format(
          "<section>\n<img src=\"{0}.png\" alt=\"{0}.png\">\n<div>\n<h2>{0}.png</h2>\n", name);
    } else {
      html += fmt::format("<section>\n<div>\n<h2>{}: nothing printed</h2>\n", name);
    }
    if (entry->notes.empty()) {
      html += "<p>Every command was printed.</p>\n";
    } else {
      html += "<p>Skipped:</p>\n<ul>\n";
      for (const std::string& note : entry->notes.lines()) {
        html += "<li>" + escape_html(note) + "</li>\n";
      }
      html += "</ul>\n";
    }
    html += "</div>\n</section>\n";
  }
  html += "</body>\n</html>\n";
  return write_whole_file(folder_ / "index.html", html);
}

}  // namespace quelm::virtual_printer
