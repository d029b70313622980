// ZIP extraction on libarchive, with its secure-extraction flags and checks of our own on every
// name before it reaches the disk writer.
#include "updater/archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.hpp"
#include "updater/archive_entry_names.hpp"

namespace quelm::updater {
namespace {

namespace fs = std::filesystem;

// An archive path that is absolute, names a drive, or climbs with "..", in either separator.
std::optional<std::string> unsafe_path_reason(std::string_view name) {
  if (name.empty()) return "Path is empty";
  if (name.front() == '/' || name.front() == '\\' || (name.size() >= 2 && name[1] == ':')) {
    return "Path is absolute";
  }
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return "Path contains '..'";
    start = end + 1;
  }
  return std::nullopt;
}

// True when `target`, read relative to the folder of the link `name`, stays inside the extraction
// directory.
bool link_stays_inside(std::string_view name, std::string_view target) {
  if (target.empty() || target.front() == '/' || target.front() == '\\' ||
      (target.size() >= 2 && target[1] == ':')) {
    return false;
  }
  int depth = 0;
  const auto walk = [&depth](std::string_view path, bool last_is_file) {
    std::size_t start = 0;
    std::vector<std::string_view> parts;
    while (start <= path.size()) {
      std::size_t end = path.find_first_of("/\\", start);
      if (end == std::string_view::npos) end = path.size();
      parts.push_back(path.substr(start, end - start));
      start = end + 1;
    }
    if (last_is_file) parts.pop_back();
    for (std::string_view part : parts) {
      if (part.empty() || part == ".") continue;
      depth += part == ".." ? -1 : 1;
      if (depth < 0) return false;
    }
    return true;
  };
  return walk(name, true) && walk(target, false);
}

struct ReaderDeleter {
  void operator()(archive* reader) const { archive_read_free(reader); }
};
struct WriterDeleter {
  void operator()(archive* writer) const { archive_write_free(writer); }
};

std::string archive_error(archive* handle) {
  const char* text = archive_error_string(handle);
  return text != nullptr ? text : "archive error";
}

using Reader = std::unique_ptr<archive, ReaderDeleter>;

constexpr std::size_t kFileBlockSize = 64 * 1024;

// Opens a file named in the system's own form: bytes on POSIX, UTF-16 on Windows.
int open_file(archive* reader, const char* name) {
  return archive_read_open_filename(reader, name, kFileBlockSize);
}
[[maybe_unused]] int open_file(archive* reader, const wchar_t* name) {
  return archive_read_open_filename_w(reader, name, kFileBlockSize);
}

// Extracts every entry that `reader` gives into `directory`, checking each name first.
Result<void> extract_from(archive* reader, const fs::path& directory) {
  std::unique_ptr<archive, WriterDeleter> writer(archive_write_disk_new());
  archive_write_disk_set_options(writer.get(),
                                 ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader, &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return failure(archive_error(reader));

    // Every name is checked before it is placed under the directory; the writer's own checks
    // then guard against writing through links that earlier entries made.
    const fs::path name = archive_names::pathname(entry).value_or(fs::path());
    const std::string name_text = platform::path_to_utf8(name);
    if (auto reason = unsafe_path_reason(name_text)) return failure(*reason);
    if (const auto hardlink = archive_names::hardlink(entry)) {
      if (auto reason = unsafe_path_reason(platform::path_to_utf8(*hardlink))) {
        return failure(*reason);
      }
      archive_names::set_hardlink(entry, directory / *hardlink);
    }
    if (const auto symlink = archive_names::symlink(entry)) {
      if (!link_stays_inside(name_text, platform::path_to_utf8(*symlink))) {
        return failure("Link target leads outside the extraction directory");
      }
    }
    archive_names::set_pathname(entry, directory / name);

    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) {
      return failure(archive_error(writer.get()));
    }
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      const int read = archive_read_data_block(reader, &block, &size, &offset);
      if (read == ARCHIVE_EOF) break;
      if (read < ARCHIVE_WARN) return failure(archive_error(reader));
      if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN) {
        return failure(archive_error(writer.get()));
      }
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) {
      return failure(archive_error(writer.get()));
    }
  }
  if (archive_write_close(writer.get()) < ARCHIVE_WARN) return failure(archive_error(writer.get()));
  return {};
}

}  // namespace

Result<void> extract_zip(std::span<const std::uint8_t> bytes, const fs::path& directory) {
  Reader reader(archive_read_new());
  archive_read_support_format_zip(reader.get());
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return failure(archive_error(reader.get()));
  }
  return extract_from(reader.get(), directory);
}

Result<void> extract_zip_file(const fs::path& file, const fs::path& directory) {
  Reader reader(archive_read_new());
  archive_read_support_format_zip(reader.get());
  if (open_file(reader.get(), file.c_str()) != ARCHIVE_OK) {
    return failure(archive_error(reader.get()));
  }
  return extract_from(reader.get(), directory);
}

}  // namespace quelm::updater
