/*
 * Folds and compares text byte by byte through the header's single-character to_lower, and trims
 * by narrowing the caller's view without copying.
 */
#include "text/ascii.hpp"

#include <algorithm>

namespace quelm::text {

std::string to_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = to_lower(c);
  return lowered;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return to_lower(x) == to_lower(y); });
}

std::string_view trim_spaces_and_tabs(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  // Blank text ends here, so the search from the back surely finds a character.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace quelm::text
