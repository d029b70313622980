#pragma once

// The system's error codes that tests expect in error texts, and the resolver's text for a name
// that does not exist, on the system the tests run on.

#include <string>

#include "platform/os_error.hpp"

namespace quelm::testing {

#ifdef _WIN32
inline constexpr int kConnectionRefused = 10061;  // WSAECONNREFUSED
inline constexpr int kAddressInUse = 10048;       // WSAEADDRINUSE
inline constexpr int kSendTimedOut = 10060;       // WSAETIMEDOUT
inline constexpr int kFileNotFound = 2;           // ERROR_FILE_NOT_FOUND
inline std::string unknown_host_text() { return platform::os_error_text(11001); }
#else
inline constexpr int kConnectionRefused = 111;  // ECONNREFUSED
inline constexpr int kAddressInUse = 98;        // EADDRINUSE
inline constexpr int kSendTimedOut = 11;        // EAGAIN: a send time-out
inline constexpr int kFileNotFound = 2;         // ENOENT
inline std::string unknown_host_text() { return "Name or service not known"; }
#endif

}  // namespace quelm::testing
