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

constexpr std::string_view kPartial = ".partial";
// The first line of the index the printer writes, after the doctype. An index.html without it is
// someone else's, and the printer will not overwrite it.
constexpr std::string_view kIndexMarker =
    "<!-- Written by quelm-virtual-printer, which rewrites it at every receipt. -->";
// How the index of earlier versions, without the marker, begins: a folder they filled is taken on.
constexpr std::string_view kEarlierIndexHead =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<title>Receipts</title>\n<style>\n"
    "body { font-family: sans-serif; background: #d8d8d8; margin: 2em; }\n";
// The most of a notes file read back at start-up: a receipt lists at most kMaxNotes lines.
constexpr std::size_t kMaxNotesFileBytes = 256 << 10;

// Writes through a temporary file and a rename, so that a browser reloading the index, or a
// reader of a receipt, never sees half a file.
Result<void> write_whole_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::path partial = path;
  partial += kPartial;
  {
    // Whatever has the temporary name (a symbolic link left there, say) is replaced, not written
    // through.
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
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

// Takes `count` digits from the front of `text`, adding them to `number`.
bool take_digits(std::string_view& text, std::size_t count, std::uint64_t& number) {
  if (text.size() < count) return false;
  for (const char c : text.substr(0, count)) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  text.remove_prefix(count);
  return true;
}

bool take(std::string_view& text, std::string_view expected) {
  if (!text.starts_with(expected)) return false;
  text.remove_prefix(expected.size());
  return true;
}

// A file name as the printer writes them, receipt-<12 digits>-<YYYYMMDD>-<HHMMSS>.png or .txt,
// with `.partial` after it when `partial`: its number, or 0 for any other name. Files of earlier
// versions, or the user's own, are left alone.
std::uint64_t receipt_number(std::string_view name, bool partial = false) {
  if (partial && !(name.ends_with(kPartial))) return 0;
  if (partial) name.remove_suffix(kPartial.size());
  std::uint64_t number = 0;
  std::uint64_t time = 0;
  if (!take(name, kPrefix) || !take_digits(name, kNumberDigits, number) || !take(name, "-") ||
      !take_digits(name, 8, time) || !take(name, "-") || !take_digits(name, 6, time)) {
    return 0;
  }
  return name == ".png" || name == ".txt" ? number : 0;
}

// Whether `path` is an index that the printer wrote, or nothing at all.
Result<void> check_index_is_ours(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
  if (status.type() == std::filesystem::file_type::not_found) return {};
  std::string head(std::max(kIndexMarker.size() + 128, kEarlierIndexHead.size()), '\0');
  if (status.type() == std::filesystem::file_type::regular) {
    std::ifstream file(path, std::ios::binary);
    file.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(file.gcount()));
    if (head.find(kIndexMarker) != std::string::npos || head.starts_with(kEarlierIndexHead)) {
      return {};
    }
  }
  return failure(fmt::format(
      "{} was not written by the virtual printer, which would overwrite it; move it away or "
      "choose another folder",
      path.string()));
}

// The lines of a notes file, no more than kMaxNotesFileBytes of it.
Notes read_notes(const std::filesystem::path& path) {
  Notes notes;
  std::ifstream file(path, std::ios::binary);
  std::string text(kMaxNotesFileBytes, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(file.gcount()));
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    notes.add(std::string(rest.substr(0, end)));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return notes;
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
  if (auto ours = check_index_is_ours(folder / "index.html"); !ours) return failure(ours.error());
  std::map<std::uint64_t, Entry> found;
  std::filesystem::directory_iterator entry(folder, error);
  for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    // Only plain files: a directory, a symbolic link or a pipe that happens to have a receipt's
    // name is not the printer's, and reading a pipe would hang the start.
    std::error_code status_error;
    if (!entry->is_regular_file(status_error) || entry->is_symlink(status_error)) continue;
    const std::filesystem::path& path = entry->path();
    const std::string name = path.filename().string();
    if (name == "index.html.partial" || receipt_number(name, true) != 0) {
      // Left by a run that stopped while writing.
      std::filesystem::remove(path, status_error);
      continue;
    }
    const std::uint64_t number = receipt_number(name);
    if (number == 0) continue;
    Entry& receipt = found[number];
    receipt.number = number;
    receipt.name = path.stem().string();
    if (path.extension() == ".png") {
      receipt.printed = true;
    } else {
      receipt.notes = read_notes(path);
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
    partial += kPartial;
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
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
      fmt::format("<!DOCTYPE html>\n{}\n", kIndexMarker) +
      "<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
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
