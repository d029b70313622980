#pragma once

// The names that an archive entry carries, as paths. Only for archive_libarchive.cpp, whose
// system-specific part this is: file names are bytes on POSIX, and UTF-16 on Windows, where
// libarchive's narrow names would pass through the ANSI code page and lose every character
// outside it.

#include <archive_entry.h>

#include <filesystem>
#include <optional>

namespace quelm::updater::archive_names {

std::optional<std::filesystem::path> pathname(archive_entry* entry);
std::optional<std::filesystem::path> hardlink(archive_entry* entry);
std::optional<std::filesystem::path> symlink(archive_entry* entry);

void set_pathname(archive_entry* entry, const std::filesystem::path& path);
void set_hardlink(archive_entry* entry, const std::filesystem::path& path);

}  // namespace quelm::updater::archive_names
