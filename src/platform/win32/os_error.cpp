#include "platform/os_error.hpp"

#include <fmt/format.h>

#include "platform/win32/wide.hpp"

namespace quelm::platform {

namespace win32 {

std::string system_message(unsigned long code) {
  // The system's own message table, in the language of the user's Windows installation.
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring_view message;
  if (length != 0 && buffer != nullptr) message = std::wstring_view(buffer, length);
  // Messages end with a line break, which has no place inside a one-line error text.
  while (!message.empty() &&
         (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ')) {
    message.remove_suffix(1);
  }
  std::string text = narrow(message);
  if (buffer != nullptr) ::LocalFree(buffer);
  return text;
}

}  // namespace win32

std::string os_error_text(int code) {
  std::string text = win32::system_message(static_cast<DWORD>(code));
  if (text.empty()) text = fmt::format("Unknown error {}", code);
  return fmt::format("{} (os error {})", text, code);
}

std::string last_os_error_text() { return os_error_text(static_cast<int>(::GetLastError())); }

}  // namespace quelm::platform
