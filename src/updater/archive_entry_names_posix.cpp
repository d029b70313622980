/*
 * Moves names between libarchive entries and paths with the narrow-character calls, adding no
 * conversion here.
 */
#include "updater/archive_entry_names.hpp"

namespace quelm::updater::archive_names {
namespace {

// Null, as for an entry without that link, gives nullopt, but "" gives an empty path. The path
// owns its copy, so it survives a later set_ call.
std::optional<std::filesystem::path> path_of(const char* name) {
  if (name == nullptr) return std::nullopt;
  return std::filesystem::path(name);
}

}  // namespace

std::optional<std::filesystem::path> pathname(archive_entry* entry) {
  return path_of(archive_entry_pathname(entry));
}

std::optional<std::filesystem::path> hardlink(archive_entry* entry) {
  return path_of(archive_entry_hardlink(entry));
}

std::optional<std::filesystem::path> symlink(archive_entry* entry) {
  return path_of(archive_entry_symlink(entry));
}

// libarchive copies the string, so `path` may be a temporary.
void set_pathname(archive_entry* entry, const std::filesystem::path& path) {
  archive_entry_copy_pathname(entry, path.c_str());
}

void set_hardlink(archive_entry* entry, const std::filesystem::path& path) {
  archive_entry_copy_hardlink(entry, path.c_str());
}

}  // namespace quelm::updater::archive_names
