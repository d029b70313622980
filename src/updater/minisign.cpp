#include "updater/minisign.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "text/unicode.hpp"
#include "updater/base64.hpp"
#include "updater/crypto.hpp"

namespace quelm::updater {
namespace {

constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
constexpr std::string_view kVerificationFailed = "The signature verification failed";
constexpr std::string_view kDifferentKey =
    "The signature was created with a different key than the one provided";
constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";
constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id;
  crypto::Ed25519PublicKey key;
};

struct Signature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 hash of the data
  KeyId key_id;
  crypto::Ed25519Signature signature;
  std::string trusted_comment;
  crypto::Ed25519Signature global_signature;
};

// The text of a minisign file given as base64.
Result<std::string> decode_file(std::string_view value) {
  auto bytes = decode_base64(value);
  if (!bytes) return failure(bytes.error());
  std::string content(bytes->begin(), bytes->end());
  if (!text::is_valid_utf8(content)) {
    return failure(fmt::format(
        "The value `{}` cannot be decoded as base64 into text. Use the content of the signature "
        "file produced by the packaging tool, as a string.",
        value));
  }
  return content;
}

// The lines of a file, each without its line end; lines written with "\r\n" read the same.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A line that must be base64 of exactly `length` bytes.
Result<std::vector<std::uint8_t>> decode_line(std::string_view line, std::size_t length) {
  auto bytes = decode_base64(line);
  if (!bytes || bytes->size() != length) return failure(std::string(kInvalidEncoding));
  return bytes;
}

Result<PublicKey> parse_public_key(std::string_view value) {
  auto text = decode_file(value);
  if (!text) return failure(text.error());
  const auto lines = lines_of(*text);
  if (lines.size() < 2) return failure(std::string(kInvalidEncoding));
  auto line = decode_line(lines[1], 2 + 8 + 32);
  if (!line) return failure(line.error());
  if ((*line)[0] != 'E' || (*line)[1] != 'd') return failure(std::string(kUnsupportedAlgorithm));
  PublicKey key;
  std::copy_n(line->begin() + 2, key.key_id.size(), key.key_id.begin());
  std::copy_n(line->begin() + 10, key.key.size(), key.key.begin());
  return key;
}

Result<Signature> parse_signature(std::string_view value) {
  auto text = decode_file(value);
  if (!text) return failure(text.error());
  const auto lines = lines_of(*text);
  if (lines.size() < 4) return failure(std::string(kInvalidEncoding));
  auto line = decode_line(lines[1], 2 + 8 + 64);
  if (!line) return failure(line.error());
  if (!lines[2].starts_with(kTrustedCommentPrefix)) return failure(std::string(kInvalidEncoding));
  auto global = decode_line(lines[3], 64);
  if (!global) return failure(global.error());

  Signature signature;
  if ((*line)[0] == 'E' && (*line)[1] == 'D') {
    signature.prehashed = true;
  } else if ((*line)[0] != 'E' || (*line)[1] != 'd') {
    return failure(std::string(kUnsupportedAlgorithm));
  }
  std::copy_n(line->begin() + 2, signature.key_id.size(), signature.key_id.begin());
  std::copy_n(line->begin() + 10, signature.signature.size(), signature.signature.begin());
  signature.trusted_comment = lines[2].substr(kTrustedCommentPrefix.size());
  std::copy_n(global->begin(), signature.global_signature.size(),
              signature.global_signature.begin());
  return signature;
}

}  // namespace

Result<void> verify_minisign_signature(std::span<const std::uint8_t> data,
                                       std::string_view public_key, std::string_view signature) {
  const auto key = parse_public_key(public_key);
  if (!key) return failure(key.error());
  const auto parsed = parse_signature(signature);
  if (!parsed) return failure(parsed.error());
  if (key->key_id != parsed->key_id) return failure(std::string(kDifferentKey));

  bool valid = false;
  if (parsed->prehashed) {
    const crypto::Blake2b512Digest digest = crypto::blake2b_512(data);
    valid = crypto::verify_ed25519(parsed->signature, digest, key->key);
  } else {
    valid = crypto::verify_ed25519(parsed->signature, data, key->key);
  }
  if (!valid) return failure(std::string(kVerificationFailed));

  // The global signature binds the trusted comment to this signature.
  std::vector<std::uint8_t> signed_comment(parsed->signature.begin(), parsed->signature.end());
  signed_comment.insert(signed_comment.end(), parsed->trusted_comment.begin(),
                        parsed->trusted_comment.end());
  if (!crypto::verify_ed25519(parsed->global_signature, signed_comment, key->key)) {
    return failure(std::string(kVerificationFailed));
  }
  return {};
}

}  // namespace quelm::updater
