#pragma once

#include <string>
#include <string_view>

namespace quelm::text {

// Appends `value` as a JSON string, quotes included: quotes, backslashes and control characters
// escaped. A text that is not valid UTF-8 (a name a system handed over as it found it) has each
// byte above 0x7F replaced by U+FFFD, so that the document stays valid.
void append_json_string(std::string& out, std::string_view value);

}  // namespace quelm::text
