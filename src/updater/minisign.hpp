#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/result.hpp"

namespace quelm::updater {

// Checks that `data` carries a valid minisign signature by the holder of `public_key`.
// `public_key` is the standard base64 of a minisign public-key file (a comment line and the key
// line); `signature` the standard base64 of a whole minisign signature file (comment, signature
// line, trusted comment, global signature). Both the signature over the data (prehashed "ED" or
// legacy "Ed") and the global signature over the trusted comment must hold. Fails with the text
// the update component reports for each fault (malformed files, unsupported algorithm, a key
// other than the signer's, a signature that does not match).
Result<void> verify_minisign_signature(std::span<const std::uint8_t> data,
                                       std::string_view public_key, std::string_view signature);

}  // namespace quelm::updater
