/*
 * Checks minisign signatures, either over data held whole or over data fed in parts. Both ways
 * parse the key and the signature from base64 files, require equal key identifiers and end in
 * verify_signatures(), which must accept two signatures. The algorithm bytes in the signature
 * select what is verified: a BLAKE2b-512 hash of the data, or the data itself. For data in parts
 * the order is open(), optionally admit_length(), update() for the parts and finish() once; the
 * state between these calls sits behind one pointer.
 */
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

// Shared by several faults: too few lines, a line that is not base64 of the expected length, and a
// trusted comment without its prefix.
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
  // Valid base64 can still hold binary data, for instance when the wrong file was encoded; this
  // catches it before the text is split into lines.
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
  // The lines are views into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b": a
  // final line end adds no empty line, while an empty line in the middle is kept and counts
  // towards the positions used below.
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
  // The exact length is what lets the callers read at fixed offsets without further bounds checks.
  if (!bytes || bytes->size() != length) return failure(std::string(kInvalidEncoding));
  return bytes;
}

Result<PublicKey> parse_public_key(std::string_view value) {
  auto text = decode_file(value);
  if (!text) return failure(text.error());
  const auto lines = lines_of(*text);
  // The key is on the second line; the first is not examined, and lines after the second are
  // ignored.
  if (lines.size() < 2) return failure(std::string(kInvalidEncoding));
  // 42 bytes: the algorithm in 0 to 1, the key identifier in 2 to 9, the key in 10 to 41.
  auto line = decode_line(lines[1], 2 + 8 + 32);
  if (!line) return failure(line.error());
  // A key is marked "Ed" even when it checks prehashed signatures; "ED" is accepted just in a
  // signature.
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
  // 74 bytes: the algorithm in 0 to 1, the key identifier in 2 to 9, the Ed25519 signature in 10
  // to 73.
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
  // Copied into its own string, since the lines point into the decoded text, which ends with this
  // function. The global signature covers these exact bytes, so they must not be trimmed or
  // changed further.
  signature.trusted_comment = lines[2].substr(kTrustedCommentPrefix.size());
  std::copy_n(global->begin(), signature.global_signature.size(),
              signature.global_signature.begin());
  return signature;
}

struct SignedBy {
  PublicKey key;
  Signature signature;
};

// The key and the signature, which must carry the same key identifier.
Result<SignedBy> parse_key_and_signature(std::string_view public_key, std::string_view signature) {
  auto key = parse_public_key(public_key);
  if (!key) return failure(key.error());
  auto parsed = parse_signature(signature);
  if (!parsed) return failure(parsed.error());
  // Equal identifiers prove nothing about the signer; the comparison gives a clearer error for a
  // wrong key, and the proof is left to verify_signatures().
  if (key->key_id != parsed->key_id) return failure(std::string(kDifferentKey));
  return SignedBy{*key, std::move(*parsed)};
}

// Checks the signature over `message` (the data, or the data's hash for a prehashed signature),
// then the global signature, which binds the trusted comment to that signature.
Result<void> verify_signatures(const SignedBy& signed_by, std::span<const std::uint8_t> message) {
  const Signature& signature = signed_by.signature;
  if (!crypto::verify_ed25519(signature.signature, message, signed_by.key.key)) {
    return failure(std::string(kVerificationFailed));
  }
  // The signed message is the 64 signature bytes followed by the comment without its prefix: a
  // comment of 20 bytes gives 84. A comment taken from another signature by the same key therefore
  // does not verify here.
  std::vector<std::uint8_t> signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (!crypto::verify_ed25519(signature.global_signature, signed_comment, signed_by.key.key)) {
    return failure(std::string(kVerificationFailed));
  }
  return {};
}

// A limit of 67108864 reads "64 MiB"; 1048577 is no whole number of MiB and reads "1048577 bytes",
// so the text never rounds the limit.
std::string legacy_limit_text(std::uint64_t limit) {
  const std::string size =
      limit % (1 << 20) == 0 ? fmt::format("{} MiB", limit >> 20) : fmt::format("{} bytes", limit);
  return fmt::format(
      "The package is larger than {}, the most that a legacy signature is checked for; sign it "
      "with a prehashed signature",
      size);
}

}  // namespace

// One of `hash` and `data` is fed, depending on the signature's kind; the other stays as
// constructed.
struct SignatureCheck::State {
  SignedBy signed_by;
  std::uint64_t legacy_limit = kLegacySignatureLimit;
  std::uint64_t received = 0;
  crypto::Blake2b512 hash;         // prehashed: the data's hash so far
  std::vector<std::uint8_t> data;  // legacy: the data itself
};

// The special members are defined here because the unique_ptr needs the complete State to delete
// it, and the header just declares that type. A moved-from check holds a null pointer and must not
// be used again, except to be assigned or destroyed.
SignatureCheck::SignatureCheck(std::unique_ptr<State> state) : state_(std::move(state)) {}
SignatureCheck::SignatureCheck(SignatureCheck&&) noexcept = default;
SignatureCheck& SignatureCheck::operator=(SignatureCheck&&) noexcept = default;
SignatureCheck::~SignatureCheck() = default;

Result<SignatureCheck> SignatureCheck::open(std::string_view public_key, std::string_view signature,
                                            std::uint64_t legacy_limit) {
  auto signed_by = parse_key_and_signature(public_key, signature);
  if (!signed_by) return failure(signed_by.error());
  auto state = std::make_unique<State>();
  state->signed_by = std::move(*signed_by);
  state->legacy_limit = legacy_limit;
  return SignatureCheck(std::move(state));
}

// A length equal to the limit passes, and a prehashed signature admits any length. Nothing is
// recorded, so an announced length does not replace the count that update() keeps.
Result<void> SignatureCheck::admit_length(std::uint64_t length) const {
  if (!state_->signed_by.signature.prehashed && length > state_->legacy_limit) {
    return failure(legacy_limit_text(state_->legacy_limit));
  }
  return {};
}

Result<void> SignatureCheck::update(std::span<const std::uint8_t> part) {
  State& state = *state_;
  state.received += part.size();
  if (state.signed_by.signature.prehashed) {
    state.hash.update(part);
    return {};
  }
  // Checked before the part is stored, so the buffer never holds more than the limit. With a limit
  // of 10 and parts of 6 and 5 bytes, the second makes 11 and is refused while the first 6 stay
  // stored. The caller must stop at such a failure, because finish() looks at the stored bytes
  // alone.
  if (auto admitted = admit_length(state.received); !admitted) return admitted;
  state.data.insert(state.data.end(), part.begin(), part.end());
  return {};
}

Result<void> SignatureCheck::finish() {
  State& state = *state_;
  if (state.signed_by.signature.prehashed) {
    return verify_signatures(state.signed_by, state.hash.finish());
  }
  // Moving the data out frees it when this function returns, and is why finish() can be called
  // just once.
  const std::vector<std::uint8_t> data = std::move(state.data);
  return verify_signatures(state.signed_by, data);
}

// The reference points into this check's state and is valid only as long as that state lives.
const std::string& SignatureCheck::trusted_comment() const {
  return state_->signed_by.signature.trusted_comment;
}

// Works without a SignatureCheck, since the caller already holds all the data; the legacy size
// limit is not applied here.
Result<void> verify_minisign_signature(std::span<const std::uint8_t> data,
                                       std::string_view public_key, std::string_view signature) {
  const auto signed_by = parse_key_and_signature(public_key, signature);
  if (!signed_by) return failure(signed_by.error());
  if (signed_by->signature.prehashed)
    return verify_signatures(*signed_by, crypto::blake2b_512(data));
  return verify_signatures(*signed_by, data);
}

std::optional<std::string_view> trusted_comment_field(std::string_view comment,
                                                      std::string_view name) {
  while (true) {
    const auto end = comment.find('\t');
    const std::string_view field = comment.substr(0, end);
    // The size test comes first so that the index of the colon is in range. Requiring the colon
    // right after the name keeps "ver" from matching "version:1.0.3", while "version" yields
    // "1.0.3".
    if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':') {
      // The first matching field wins. The value is a view into `comment`, may contain further
      // colons, and is empty rather than absent for "version:".
      return field.substr(name.size() + 1);
    }
    if (end == std::string_view::npos) return std::nullopt;
    comment.remove_prefix(end + 1);
  }
}

}  // namespace quelm::updater
