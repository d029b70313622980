#pragma once

#include <expected>
#include <string>

namespace quelm {

// A value, or the text of the failure as the system shows it. The text is built where the failure
// is understood; callers pass it on unchanged or prefix it with their own context.
template <typename T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> failure(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace quelm
