#pragma once

#include <string_view>

namespace quelm::platform {

// Writes `line` and a line feed to standard error in one write call, so that lines of different
// threads never interleave. A process without standard error (started from the desktop) drops the
// line silently; a failed write is never an error.
void write_diagnostic_line(std::string_view line);

}  // namespace quelm::platform
