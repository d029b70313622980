// The program writes its diagnostic lines to the standard error handle (GetStdHandle), so that is
// the one replaced here, not the C runtime's descriptor 2.
#include <windows.h>

#include "cli_peers.hpp"
#include "standard_error_capture.hpp"

namespace quelm::testing {

StandardErrorCapture::StandardErrorCapture(const std::filesystem::path& file) : file_(file) {
  saved_ = reinterpret_cast<std::intptr_t>(::GetStdHandle(STD_ERROR_HANDLE));
  const HANDLE capture = ::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ::SetStdHandle(STD_ERROR_HANDLE, capture);
  capturing_ = true;
}

StandardErrorCapture::~StandardErrorCapture() { restore(); }

std::string StandardErrorCapture::text() {
  restore();
  return read_file(file_);
}

void StandardErrorCapture::restore() {
  if (!capturing_) return;
  const HANDLE capture = ::GetStdHandle(STD_ERROR_HANDLE);
  ::SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(saved_));
  if (capture != INVALID_HANDLE_VALUE && capture != nullptr) ::CloseHandle(capture);
  capturing_ = false;
}

}  // namespace quelm::testing
