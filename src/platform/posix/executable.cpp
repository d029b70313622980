/*
 * Reads the /proc/self/exe link, which Linux points at the running executable, and returns its
 * target as the path.
 */
#include "platform/executable.hpp"

#include <system_error>

#include "platform/os_error.hpp"

namespace quelm::platform {

Result<std::filesystem::path> current_executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return failure(os_error_text(error.value()));
  return path;
}

}  // namespace quelm::platform
