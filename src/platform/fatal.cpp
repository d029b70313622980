/*
 * Builds the fatal-error report as one line of text; fatal_error() writes that same report before
 * it exits.
 */
#include "platform/fatal.hpp"

#include <fmt/format.h>

#include "platform/diagnostics.hpp"
#include "platform/self_process.hpp"
#include "platform/threads.hpp"

namespace quelm::platform {

void report_fatal_error(std::string_view message, std::source_location where) {
  write_diagnostic_line(fmt::format("fatal error on thread '{}' at {}:{}:{}: {}",
                                    current_thread_name(), where.file_name(), where.line(),
                                    where.column(), message));
}

void fatal_error(std::string_view message, std::source_location where) {
  // `where` is passed on explicitly, since the default would name this line, not the caller's.
  report_fatal_error(message, where);
  exit_process(kFatalExitStatus);
}

}  // namespace quelm::platform
