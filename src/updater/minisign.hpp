#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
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

// The largest data that a legacy signature ("Ed", over the data itself) is checked for. Such a
// signature can only be checked with all of the data in memory at once; a prehashed one ("ED") is
// checked as the data arrives, with memory that does not grow with its size.
inline constexpr std::uint64_t kLegacySignatureLimit = std::uint64_t{64} << 20;

// The check of verify_minisign_signature() over data that arrives in parts, for a package that is
// written to disk as it is received.
class SignatureCheck final {
 public:
  // Reads the key and the signature and compares their key identifiers; fails with the same texts
  // as verify_minisign_signature() does for them. A legacy signature holds the data it is given,
  // up to `legacy_limit` bytes.
  static Result<SignatureCheck> open(std::string_view public_key, std::string_view signature,
                                     std::uint64_t legacy_limit = kLegacySignatureLimit);
  SignatureCheck(SignatureCheck&&) noexcept;
  SignatureCheck& operator=(SignatureCheck&&) noexcept;
  ~SignatureCheck();

  // Fails, before any byte arrives, when the data is announced longer than a legacy signature
  // is checked for.
  Result<void> admit_length(std::uint64_t length) const;
  // Takes the next part of the data; fails once a legacy signature's data passes its limit.
  Result<void> update(std::span<const std::uint8_t> part);
  // Checks the signature over all the parts, then the global signature over the trusted comment.
  Result<void> finish();
  // The trusted comment, without its prefix. It is vouched for only after finish() succeeded.
  const std::string& trusted_comment() const;

  struct State;

 private:
  explicit SignatureCheck(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The value of a "name:value" field of a trusted comment, whose fields are separated by tabs (as
// the release tool writes "timestamp:...\tfile:...\tversion:1.0.3"); nothing when no field has
// that name.
std::optional<std::string_view> trusted_comment_field(std::string_view comment,
                                                      std::string_view name);

}  // namespace quelm::updater
