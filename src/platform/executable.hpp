#pragma once

#include <filesystem>

#include "platform/result.hpp"

namespace quelm::platform {

// The absolute path of the running program's executable file. Fails with the operating system's
// error text.
Result<std::filesystem::path> current_executable_path();

}  // namespace quelm::platform
