#pragma once

#include <source_location>
#include <string_view>

namespace quelm::platform {

// Writes the fatal-error report to standard error in one write call: the calling thread's name,
// the source position of the failure and the message. Returns, so that a caller can add to it.
void report_fatal_error(std::string_view message,
                        std::source_location where = std::source_location::current());

// Reports like report_fatal_error(), then ends the process at once with status 101. Nothing is
// unwound and no destructor runs: other threads may still be using the objects they hold.
[[noreturn]] void fatal_error(std::string_view message,
                              std::source_location where = std::source_location::current());

// The status with which a fatal start-up error ends the process.
inline constexpr int kFatalExitStatus = 101;

}  // namespace quelm::platform
