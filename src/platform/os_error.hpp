#pragma once

#include <string>

namespace quelm::platform {

// The system's description of an error code followed by " (os error N)".
std::string os_error_text(int code);

// os_error_text() of the calling thread's last error (errno, or GetLastError on Windows).
std::string last_os_error_text();

}  // namespace quelm::platform
