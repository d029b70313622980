#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "platform/result.hpp"

namespace quelm::platform {

// The user's folder for temporary files ($TMPDIR, else /tmp; GetTempPath2W on Windows).
std::filesystem::path temporary_directory();

enum class FileAccess { ReadWrite, Executable };

// Writes `bytes` to a new file at `path` that only the user can read (and, with
// FileAccess::Executable, run), replacing a file of the user's own that was there. The name may be predictable and the folder shared: a link or a file
// that someone else planted at that name is never followed, truncated or written through. The
// failure text is the system's.
Result<void> write_private_file(const std::filesystem::path& path,
                                std::span<const std::uint8_t> bytes,
                                FileAccess access = FileAccess::ReadWrite);

// Creates a new directory that only the user can enter; fails when anything exists at `path`.
Result<void> create_private_directory(const std::filesystem::path& path);

// Deletes a file; a failure (e.g. it is already gone) is ignored.
void remove_file(const std::filesystem::path& path);

}  // namespace quelm::platform
