/*
 * Finds the user's base folders from environment variables, with fixed defaults under the home
 * folder. The data, config and cache folders share under_home(), which asks home_dir() only when
 * the variable gives no absolute path, so a missing home folder matters only then.
 */
#include "platform/user_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/os_error.hpp"

namespace quelm::platform {
namespace {

// An environment value that names an absolute path; relative values are ignored, as the XDG base
// directory rules require.
std::optional<std::filesystem::path> absolute_from_environment(const char* name) {
  const char* value = std::getenv(name);
  // An empty value is ignored too, since its first character is the terminator.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

Result<std::filesystem::path> under_home(const char* variable, const char* fallback) {
  if (auto path = absolute_from_environment(variable)) return *path;
  auto home = home_dir();
  if (!home) return failure(home.error());
  // With HOME=/home/user and XDG_CONFIG_HOME unset, config_dir() gives /home/user/.config.
  return *home / fallback;
}

}  // namespace

Result<std::filesystem::path> home_dir() {
  if (auto path = absolute_from_environment("HOME")) return *path;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  const int code = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
  if (code != 0) return failure(os_error_text(code));
  // A user without an account entry is no error to getpwuid_r(): it returns 0 and leaves `found`
  // null.
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return failure("the user's home folder is unknown");
  }
  return std::filesystem::path(found->pw_dir);
}

Result<std::filesystem::path> local_data_dir() {
  return under_home("XDG_DATA_HOME", ".local/share");
}

Result<std::filesystem::path> config_dir() { return under_home("XDG_CONFIG_HOME", ".config"); }

Result<std::filesystem::path> cache_dir() { return under_home("XDG_CACHE_HOME", ".cache"); }

}  // namespace quelm::platform
