// The UTF-8 check against a decoder written from the definition (code points, not byte ranges),
// and trimming: a part of the text, valid, and unchanged when trimmed again.
#include <string>

#include "check.hpp"
#include "text/unicode.hpp"

using quelm::fuzz::require;

namespace {

// Each turn decodes one character: the lead byte gives its length and top bits, the following
// bytes add six bits each, and the finished value is then checked. Empty text never enters the
// loop and counts as valid.
bool decodes_as_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t code_point = 0;
    if (lead < 0x80) {
      length = 1, code_point = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, code_point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code_point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code_point = lead & 0x07;
    } else {
      return false;
    }
    // `i` is below the size here, so the subtraction cannot wrap; a character cut off by the end
    // of the text is refused before its missing bytes are read.
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
      code_point = (code_point << 6) | (next & 0x3F);
    }
    // The shortest form only.
    const std::size_t shortest = code_point < 0x80      ? 1
                                 : code_point < 0x800   ? 2
                                 : code_point < 0x10000 ? 3
                                                        : 4;
    // C0 80 decodes to 0 with length 2, but the shortest form is 1, so it is refused.
    if (length != shortest) return false;
    // Four bytes can carry more than Unicode allows: F4 90 80 80 gives 0x110000.
    if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quelm::fuzz::as_text(data, size);
  const bool valid = quelm::text::is_valid_utf8(text);
  require(valid == decodes_as_utf8(text), "the check agrees with a decoder");
  if (!valid) return 0;

  const std::string_view trimmed = quelm::text::trim_white_space(text);
  // An empty result may point anywhere, so only a non-empty one must lie inside `text`.
  require(trimmed.empty() || (trimmed.data() >= text.data() &&
                              trimmed.data() + trimmed.size() <= text.data() + text.size()),
          "trimming keeps a part of the text");
  require(quelm::text::is_valid_utf8(trimmed), "trimming keeps whole characters");
  require(quelm::text::trim_white_space(trimmed) == trimmed, "trimming twice changes nothing");
  return 0;
}
