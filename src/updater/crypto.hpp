#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace quelm::updater::crypto {

// The two primitives that signature checks need. One implementation file per library provides
// them; both functions are safe to call from any thread.

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;
using Blake2b512Digest = std::array<std::uint8_t, 64>;

// True when `signature` is a valid Ed25519 signature of `message` by `public_key`.
bool verify_ed25519(const Ed25519Signature& signature, std::span<const std::uint8_t> message,
                    const Ed25519PublicKey& public_key);

// The unkeyed BLAKE2b hash of `data` with a 64-byte output.
Blake2b512Digest blake2b_512(std::span<const std::uint8_t> data);

// The same hash over data that arrives in parts: update() with each part in order, then finish()
// once. Holds a fixed, small state whatever the length of the data.
class Blake2b512 final {
 public:
  Blake2b512();
  Blake2b512(Blake2b512&&) noexcept;
  Blake2b512& operator=(Blake2b512&&) noexcept;
  ~Blake2b512();

  void update(std::span<const std::uint8_t> part);
  Blake2b512Digest finish();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quelm::updater::crypto
