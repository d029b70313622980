#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace quelm::updater {

// Decodes standard base64 (RFC 4648 alphabet) strictly: "=" padding is required, nothing else is
// allowed between the symbols, and the bits left over in the last symbol must be zero, so that a
// value has exactly one accepted spelling. Fails with a text that names the fault and its offset.
Result<std::vector<std::uint8_t>> decode_base64(std::string_view text);

// Encodes bytes as standard base64 with "=" padding: the one spelling decode_base64 accepts.
std::string encode_base64(std::string_view bytes);

}  // namespace quelm::updater
