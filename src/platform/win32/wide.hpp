#pragma once

// The seam between the program's UTF-8 texts and the UTF-16 of the Windows API, and small owners
// of Windows handles. Only for src/platform/win32/ and the Windows-only adapters of other
// components (the WinHTTP client).

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

namespace quelm::platform::win32 {

// UTF-16 from UTF-8 and back. Ill-formed input becomes U+FFFD rather than failing: these carry
// names and messages, and a replacement character is better than losing the whole text.
std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

// The system's message for an error code (a Windows error or an HRESULT), on one line, or an
// empty text when the message table has none.
std::string system_message(unsigned long code);

// An export of kernel32.dll that older systems (or Wine) may lack, or null: looked up rather than
// linked, so that the program still starts there.
template <typename Function>
Function kernel32_function(const char* name) {
  const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(kernel, name)));
}

// Closes a kernel handle when it goes away. Both null and INVALID_HANDLE_VALUE mean none.
class UniqueHandle final {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  [[nodiscard]] HANDLE release() { return std::exchange(handle_, nullptr); }
  void reset(HANDLE handle = nullptr) {
    if (valid()) ::CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace quelm::platform::win32
