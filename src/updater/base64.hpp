#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace quelm::updater {

// Decodes standard base64 (RFC 4648 alphabet) strictly: "=" padding is required, nothing else is
// allowed between the symbols, and the bits left over in the last symbol must be zero, so that a
// value has exactly one accepted spelling. Fails with a text that names the fault and its offset.
Result<std::vector<std::uint8_t>> decode_base64(std::string_view text);

}  // namespace quelm::updater
