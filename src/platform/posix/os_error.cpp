/*
 * Turns errno values into text: code 2 gives "No such file or directory (os error 2)".
 */
#include "platform/os_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

namespace quelm::platform {

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::system_category().message(code), code);
}

std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace quelm::platform
