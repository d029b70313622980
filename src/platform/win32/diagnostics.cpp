#include "platform/diagnostics.hpp"

#include <windows.h>

#include <string>

namespace quelm::platform {

void write_diagnostic_line(std::string_view line) {
  // A program of the windowed subsystem started from the desktop has no standard error: the
  // handle is null, and the line is dropped.
  const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  DWORD written = 0;
  ::WriteFile(error, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace quelm::platform
