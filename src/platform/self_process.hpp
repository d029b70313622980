#pragma once

#include <string>
#include <vector>

#include "platform/result.hpp"

namespace quelm::platform {

// The process's command-line arguments as the system recorded them at start, the executable path
// first.
Result<std::vector<std::string>> current_arguments();

// Starts the running executable again as a new, independent process with `arguments` (the
// executable path first, as current_arguments() gives them). It inherits the standard streams.
Result<void> start_current_executable(const std::vector<std::string>& arguments);

// Ends the process with `status` at once, without unwinding or running destructors, so that
// threads still at work cannot trip over objects being destroyed under them.
[[noreturn]] void exit_process(int status);

// Blocks the calling thread until the process ends.
[[noreturn]] void park_thread_forever();

}  // namespace quelm::platform
