// The signature primitives on libsodium.
#include <sodium.h>

#include <tuple>

#include "updater/crypto.hpp"

namespace quelm::updater::crypto {
namespace {

// sodium_init() picks the fastest implementations for this processor. It is thread-safe and
// idempotent. Should it fail (it also sets up the random source, which verification does not use),
// the portable implementations that the library starts with still give correct results.
void ensure_initialised() { [[maybe_unused]] static const int initialised = sodium_init(); }

}  // namespace

bool verify_ed25519(const Ed25519Signature& signature, std::span<const std::uint8_t> message,
                    const Ed25519PublicKey& public_key) {
  ensure_initialised();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

Blake2b512Digest blake2b_512(std::span<const std::uint8_t> data) {
  ensure_initialised();
  static_assert(crypto_generichash_BYTES_MAX == std::tuple_size_v<Blake2b512Digest>);
  Blake2b512Digest digest{};
  crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
  return digest;
}

struct Blake2b512::State {
  crypto_generichash_state hash;
};

Blake2b512::Blake2b512() : state_(std::make_unique<State>()) {
  ensure_initialised();
  crypto_generichash_init(&state_->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
}
Blake2b512::Blake2b512(Blake2b512&&) noexcept = default;
Blake2b512& Blake2b512::operator=(Blake2b512&&) noexcept = default;
Blake2b512::~Blake2b512() = default;

void Blake2b512::update(std::span<const std::uint8_t> part) {
  crypto_generichash_update(&state_->hash, part.data(), part.size());
}

Blake2b512Digest Blake2b512::finish() {
  Blake2b512Digest digest{};
  crypto_generichash_final(&state_->hash, digest.data(), digest.size());
  return digest;
}

}  // namespace quelm::updater::crypto
