#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace quelm::platform {

// A path from UTF-8 text, and the UTF-8 text of a path. The program's texts are UTF-8 throughout;
// on Windows a path holds UTF-16, and the plain std::string conversions of std::filesystem would
// go through the system's ANSI code page and mangle any name outside it ("ñ" included).
inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}
inline std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

// The user's folder for temporary files: $TMPDIR when it is an absolute path, else /tmp;
// GetTempPath2W on Windows. Nothing is created.
std::filesystem::path temporary_directory();

enum class FileAccess { ReadWrite, Executable };

// A new file that only the user can read (and, with FileAccess::Executable, run), written in
// parts as its content arrives, so that a large file never has to be held in memory. Creating it
// replaces a file of the user's own that was at `path`. The name may be predictable and the folder
// shared: a link or a file that someone else planted at that name is never followed, truncated or
// written through. Failure texts are the system's. A file that is destroyed without close() is
// closed as it is; removing it is the owner's choice.
class PrivateFile {
 public:
  static Result<PrivateFile> create(const std::filesystem::path& path,
                                    FileAccess access = FileAccess::ReadWrite);
  PrivateFile(PrivateFile&&) noexcept;
  PrivateFile& operator=(PrivateFile&&) noexcept;
  ~PrivateFile();

  // Writes all of `bytes` after what was written before.
  Result<void> append(std::span<const std::uint8_t> bytes);
  // Closes the file; a failure here (a full disk that the system reports late) means the content
  // may not all be there.
  Result<void> close();

  struct Handle;

 private:
  explicit PrivateFile(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// Writes `bytes` to a new private file at `path`, as PrivateFile does, and closes it.
Result<void> write_private_file(const std::filesystem::path& path,
                                std::span<const std::uint8_t> bytes,
                                FileAccess access = FileAccess::ReadWrite);

// Creates a new directory that only the user can enter; fails when anything exists at `path`.
Result<void> create_private_directory(const std::filesystem::path& path);

// Deletes a file; a failure (e.g. it is already gone) is ignored.
void remove_file(const std::filesystem::path& path);

}  // namespace quelm::platform
