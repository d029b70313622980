#include "platform/user_dirs.hpp"

#include <windows.h>
// After windows.h, which they need.
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/win32/wide.hpp"

namespace quelm::platform {
namespace {

// A known folder of the signed-in user, asked with no flags and no user token.
Result<std::filesystem::path> known_folder(const KNOWNFOLDERID& folder) {
  wchar_t* path = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(folder, 0, nullptr, &path);
  if (FAILED(result)) {
    ::CoTaskMemFree(path);
    return failure(os_error_text(static_cast<int>(result)));
  }
  std::filesystem::path found(path);
  ::CoTaskMemFree(path);
  return found;
}

}  // namespace

Result<std::filesystem::path> home_dir() { return known_folder(FOLDERID_Profile); }

Result<std::filesystem::path> local_data_dir() { return known_folder(FOLDERID_LocalAppData); }

Result<std::filesystem::path> config_dir() { return known_folder(FOLDERID_RoamingAppData); }

Result<std::filesystem::path> cache_dir() { return known_folder(FOLDERID_LocalAppData); }

}  // namespace quelm::platform
