#include "receipt_folder.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>

namespace quelm::virtual_printer {

namespace {

constexpr std::string_view kNotesSuffix = ".skipped.txt";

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

std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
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

Result<ReceiptFolder> ReceiptFolder::open(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return failure(fmt::format("cannot create {}: {}", folder.string(), error.message()));
  return ReceiptFolder(folder);
}

Result<std::filesystem::path> ReceiptFolder::save(const GrayImage& image,
                                                  const std::vector<std::string>& notes) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::filesystem::path path;
  do {
    path = folder_ / fmt::format("receipt-{:%Y%m%d-%H%M%S}-{:04}.png", now, ++number_);
  } while (std::filesystem::exists(path));
  std::filesystem::path partial = path;
  partial += ".partial";
  if (auto written = write_png(partial, image); !written) return failure(written.error());
  std::string text;
  for (const std::string& note : notes) text += note + "\n";
  std::filesystem::path notes_path = path;
  notes_path += kNotesSuffix;
  if (auto written = write_whole_file(notes_path, text); !written) return failure(written.error());
  std::error_code error;
  std::filesystem::rename(partial, path, error);
  if (error) return failure(fmt::format("cannot write {}: {}", path.string(), error.message()));
  if (auto written = write_index(); !written) return failure(written.error());
  return path;
}

Result<void> ReceiptFolder::add_notes(const std::filesystem::path& receipt,
                                      const std::vector<std::string>& notes) {
  std::filesystem::path notes_path = receipt;
  notes_path += kNotesSuffix;
  std::string text;
  for (const std::string& line : read_lines(notes_path)) text += line + "\n";
  for (const std::string& note : notes) text += note + "\n";
  if (auto written = write_whole_file(notes_path, text); !written) return written;
  return write_index();
}

Result<void> ReceiptFolder::write_index() {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("receipt-") && name.ends_with(".png")) names.push_back(name);
  }
  if (error) return failure(fmt::format("cannot list {}: {}", folder_.string(), error.message()));
  // The names hold the time, so the newest sort last.
  std::sort(names.rbegin(), names.rend());
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>Receipts</title>\n<style>\n"
      "body { font-family: sans-serif; background: #d8d8d8; margin: 2em; }\n"
      "section { display: flex; gap: 2em; align-items: flex-start; margin-bottom: 3em; }\n"
      "img { box-shadow: 0 2px 8px #0006; }\n"
      "ul { font-family: monospace; font-size: 0.9em; }\n"
      "</style>\n</head>\n<body>\n<h1>Receipts</h1>\n";
  for (const std::string& name : names) {
    std::filesystem::path notes_path = folder_ / name;
    notes_path += kNotesSuffix;
    const std::vector<std::string> notes = read_lines(notes_path);
    html += fmt::format("<section>\n<img src=\"{0}\" alt=\"{0}\">\n<div>\n<h2>{0}</h2>\n",
                        escape_html(name));
    if (notes.empty()) {
      html += "<p>Every command was printed.</p>\n";
    } else {
      html += "<p>Skipped:</p>\n<ul>\n";
      for (const std::string& note : notes) html += "<li>" + escape_html(note) + "</li>\n";
      html += "</ul>\n";
    }
    html += "</div>\n</section>\n";
  }
  html += "</body>\n</html>\n";
  return write_whole_file(folder_ / "index.html", html);
}

}  // namespace quelm::virtual_printer
