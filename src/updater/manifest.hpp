#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.hpp"
#include "semver/semver.hpp"

namespace quelm::updater {

// Where one platform's package is and how it is signed.
struct PlatformEntry {
  std::string url;        // absolute URL, as the URL parser writes it (its href)
  std::string signature;  // standard base64 of a minisign signature file
};

using PlatformEntries = std::map<std::string, PlatformEntry, std::less<>>;

// The release that an update endpoint describes.
struct UpdateManifest {
  semver::SemanticVersion version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339, checked
  // Packages per platform key, or the single package that serves every platform.
  std::variant<PlatformEntries, PlatformEntry> packages;
};

// Decodes an endpoint's JSON document. The version is `version`, or `name` when that is absent; its
// leading letters "v" are dropped; unknown keys are ignored and optional keys given as null count
// as absent. Without `platforms`, the top-level `url` and `signature` are required.
Result<UpdateManifest> decode_update_manifest(const nlohmann::json& document);

// The platform keys tried in order: target-arch-installer (when the installer kind is known),
// then target-arch.
std::vector<std::string> platform_key_candidates(std::string_view target, std::string_view arch,
                                                 std::optional<std::string_view> installer_kind);

// The package for the first candidate key. The single-package form serves the first candidate;
// in the per-platform form a missing key fails with a text that lists the candidates.
Result<PlatformEntry> choose_platform_entry(const UpdateManifest& manifest,
                                            const std::vector<std::string>& candidates);

}  // namespace quelm::updater
