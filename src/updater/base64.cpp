#include "updater/base64.hpp"

#include <fmt/format.h>
#include <sodium.h>

namespace quelm::updater {
namespace {

bool is_base64_symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

std::string describe(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte > 0x20 && byte < 0x7f) return fmt::format("`{}`", c);
  return fmt::format("byte 0x{:02X}", byte);
}

// Why libsodium refused a text whose length is a multiple of 4. It says only that it did, so the
// first fault is found here to name it and its offset: a symbol outside the alphabet, padding
// before the end, or else the one fault left, bits set in the last symbol that no byte uses.
std::string refusal_text(std::string_view text) {
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t symbols = text.size() - padding;
  for (std::size_t i = 0; i < symbols; ++i) {
    if (is_base64_symbol(text[i])) continue;
    if (text[i] == '=') return fmt::format("invalid base64 padding at offset {}", i);
    return fmt::format("invalid base64 symbol {} at offset {}", describe(text[i]), i);
  }
  return fmt::format("invalid last base64 symbol at offset {}: its unused bits are not zero",
                     symbols - 1);
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) {
    return failure(fmt::format("invalid base64 length {}: not a multiple of 4", text.size()));
  }
  // libsodium takes no null buffers, which an empty vector may hand it.
  if (text.empty()) return std::vector<std::uint8_t>();
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // No characters to ignore, and with an end pointer libsodium stops at the first character it
  // does not take instead of failing, so the whole text must have been taken.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return failure(refusal_text(text));
  }
  out.resize(length);
  return out;
}

std::string encode_base64(std::string_view bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();  // the terminating NUL that libsodium writes
  return text;
}

}  // namespace quelm::updater
