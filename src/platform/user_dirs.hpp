#pragma once

#include <filesystem>

#include "platform/result.hpp"

namespace quelm::platform {

// Per-user base folders. Nothing is created; a folder may not exist yet. Each fails with a text
// when the system gives no usable answer (for instance no home folder).
//
// On Linux these follow the XDG base directory rules: the variable's value when it is an absolute
// path, else its default under the home folder.
Result<std::filesystem::path> home_dir();
Result<std::filesystem::path> local_data_dir();  // Local AppData on Windows, XDG_DATA_HOME here
Result<std::filesystem::path> config_dir();
Result<std::filesystem::path> cache_dir();
// The temporary folder is files.hpp's temporary_directory().

}  // namespace quelm::platform
