// Versions: the order is a total order consistent with equality, and a version's text reads back
// as the same version. The input is up to four versions, one a line.
#include <compare>
#include <string>
#include <vector>

#include "check.hpp"
#include "semver/semver.hpp"

using quelm::fuzz::require;
using quelm::semver::SemanticVersion;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = quelm::fuzz::as_text(data, size);
  std::vector<SemanticVersion> versions;
  while (versions.size() < 4) {
    const auto end = text.find('\n');
    if (auto version = quelm::semver::parse_semantic_version(text.substr(0, end))) {
      const auto written = quelm::semver::parse_semantic_version(to_string(*version));
      require(written.has_value() && *written == *version, "a version's text reads back as it");
      versions.push_back(std::move(*version));
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }

  for (const auto& a : versions) {
    require((a <=> a) == 0, "a version equals itself");
    for (const auto& b : versions) {
      const auto ab = a <=> b;
      const auto ba = b <=> a;
      require((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0), "the order is antisymmetric");
      require((ab == 0) == (a == b), "the order agrees with equality");
      for (const auto& c : versions) {
        if (ab <= 0 && (b <=> c) <= 0) require((a <=> c) <= 0, "the order is transitive");
      }
    }
  }
  return 0;
}
