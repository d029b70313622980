#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace quelm::semver {

// A Semantic Versioning 2.0.0 version.
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  // Precedence of Semantic Versioning 2.0.0, with build metadata as a last tie-breaker: no build
  // metadata ranks below any, and build identifiers compare as pre-release identifiers do.
  friend std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b);
  friend bool operator==(const SemanticVersion& a, const SemanticVersion& b) = default;
};

// Parses exactly one version, with nothing before or after it.
Result<SemanticVersion> parse_semantic_version(std::string_view text);

// major.minor.patch, then "-" and the pre-release identifiers, then "+" and the build identifiers.
std::string to_string(const SemanticVersion& version);

}  // namespace quelm::semver
