#include "platform/files.hpp"

#include <windows.h>

#include <algorithm>
#include <climits>

#include "platform/os_error.hpp"
#include "platform/win32/wide.hpp"

namespace quelm::platform {
namespace {

using win32::UniqueHandle;

// GetTempPath2W gives SYSTEM processes a folder of their own; it exists from Windows 11 (and
// updated Windows 10) on, so it is looked up, with GetTempPathW where it is missing.
using TempPathFunction = DWORD(WINAPI*)(DWORD, LPWSTR);

TempPathFunction temp_path_function() {
  const auto found = win32::kernel32_function<TempPathFunction>("GetTempPath2W");
  return found != nullptr ? found : &::GetTempPathW;
}

}  // namespace

std::filesystem::path temporary_directory() {
  static const TempPathFunction get_temp_path = temp_path_function();
  // The documented maximum is MAX_PATH + 1 characters, and a trailing backslash.
  wchar_t buffer[MAX_PATH + 2] = {};
  const DWORD length = get_temp_path(MAX_PATH + 2, buffer);
  if (length == 0 || length > MAX_PATH + 1) return std::filesystem::path(L"C:\\Windows\\Temp");
  std::wstring folder(buffer, length);
  if (folder.size() > 3 && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  return std::filesystem::path(folder);
}

struct PrivateFile::Handle {
  UniqueHandle file;
};

PrivateFile::PrivateFile(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
PrivateFile::PrivateFile(PrivateFile&&) noexcept = default;
PrivateFile& PrivateFile::operator=(PrivateFile&&) noexcept = default;
PrivateFile::~PrivateFile() = default;

Result<PrivateFile> PrivateFile::create(const std::filesystem::path& path, FileAccess) {
  // CREATE_NEW makes a new file or fails, and never opens what a link points to; an older entry
  // of ours is removed first (a link is removed itself, not its target). The file takes the
  // folder's permissions, which for the user's temporary folder admit the user alone: an
  // explicit owner-only list would lock out an installer elevated as another administrator.
  constexpr DWORD kFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, kFlags, nullptr);
  if (file == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_EXISTS) {
    if (!::DeleteFileW(path.c_str())) return failure(last_os_error_text());
    file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, kFlags, nullptr);
  }
  if (file == INVALID_HANDLE_VALUE) return failure(last_os_error_text());
  auto handle = std::make_unique<Handle>();
  handle->file = UniqueHandle(file);
  return PrivateFile(std::move(handle));
}

Result<void> PrivateFile::append(std::span<const std::uint8_t> bytes) {
  if (!handle_ || !handle_->file.valid()) return failure(os_error_text(ERROR_INVALID_HANDLE));
  while (!bytes.empty()) {
    const DWORD part = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(handle_->file.get(), bytes.data(), part, &written, nullptr)) {
      return failure(last_os_error_text());
    }
    bytes = bytes.subspan(written);
  }
  return {};
}

Result<void> PrivateFile::close() {
  if (!handle_ || !handle_->file.valid()) return failure(os_error_text(ERROR_INVALID_HANDLE));
  if (!::CloseHandle(handle_->file.release())) return failure(last_os_error_text());
  return {};
}

Result<void> create_private_directory(const std::filesystem::path& path) {
  if (!::CreateDirectoryW(path.c_str(), nullptr)) return failure(last_os_error_text());
  return {};
}

void remove_file(const std::filesystem::path& path) { ::DeleteFileW(path.c_str()); }

}  // namespace quelm::platform
