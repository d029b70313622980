/*
 * Turns an update endpoint's JSON document into a checked manifest, then picks one package from it
 * for a list of platform keys. Decoding stops at the first error, so a manifest that comes back
 * has a parsed version, a well-formed date if it has one, and URLs that the URL parser accepted.
 * The packages take one of two variant forms, and choose_platform_entry() branches on the form
 * held. Signatures pass through as plain text and are not examined here.
 */
#include "updater/manifest.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "text/json_fields.hpp"
#include "updater/rfc3339.hpp"
#include "url/url.hpp"

namespace quelm::updater {

using url::parse_url;
namespace {

using Json = nlohmann::json;

Result<std::string> required_string(const Json& object, std::string_view name,
                                    std::string_view missing_text) {
  // Two layers: the Result fails when the member cannot be read as a string, the optional inside
  // is empty when it is absent. The caller's text covers just the second case.
  auto value = text::optional_string_member(object, name);
  if (!value) return failure(value.error());
  if (!*value) return failure(std::string(missing_text));
  return std::move(**value);
}

// The address in the URL parser's normalised form (its href), the form that the client then
// fetches and that an offer shows: the text as written may be read otherwise by another parser.
Result<std::string> absolute_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return failure(fmt::format("invalid value for `url`: {}", url.error()));
  return std::move(url->href);
}

// The address is checked before the signature is looked up, so an entry with both faults reports
// the address.
Result<PlatformEntry> decode_platform_entry(const Json& entry) {
  if (!entry.is_object()) {
    return failure(text::invalid_type_text(entry, "a platform entry object"));
  }
  auto url = required_string(entry, "url", text::missing_field_text("url"));
  if (!url) return failure(url.error());
  auto checked = absolute_url(*url);
  if (!checked) return failure(checked.error());
  auto signature = required_string(entry, "signature", text::missing_field_text("signature"));
  if (!signature) return failure(signature.error());
  return PlatformEntry{std::move(*checked), std::move(*signature)};
}

}  // namespace

Result<UpdateManifest> decode_update_manifest(const Json& document) {
  if (!document.is_object()) {
    return failure(text::invalid_type_text(document, "an update manifest object"));
  }
  UpdateManifest manifest;

  // `name` is the older spelling; a manifest that has both may use `name` for something else.
  const Json* version = text::present_member(document, "version");
  // The fallback depends on presence, not type: a numeric `version` beside a valid `name` fails
  // below instead of falling back.
  if (version == nullptr) version = text::present_member(document, "name");
  if (version == nullptr) return failure(text::missing_field_text("version"));
  if (!version->is_string()) {
    return failure(text::invalid_type_text(*version, "a string for `version`"));
  }
  // A view into the document's own string, which outlives it here; trimming the view leaves the
  // document unchanged.
  std::string_view version_text = version->get_ref<const std::string&>();
  // For "vv1.2.0" the search gives 2 and leaves "1.2.0". For "v" or an empty text it gives npos,
  // which the minimum cuts to the text's size, because removing more than the view holds is
  // undefined; the parser then gets an empty text.
  version_text.remove_prefix(std::min(version_text.find_first_not_of('v'), version_text.size()));
  auto parsed = semver::parse_semantic_version(version_text);
  if (!parsed) return failure(parsed.error());
  manifest.version = std::move(*parsed);

  auto notes = text::optional_string_member(document, "notes");
  if (!notes) return failure(notes.error());
  manifest.notes = std::move(*notes);

  auto pub_date = text::optional_string_member(document, "pub_date");
  if (!pub_date) return failure(pub_date.error());
  if (*pub_date) {
    // The parsed time is used just for this check; the manifest keeps the date as the endpoint
    // wrote it.
    if (auto time = parse_rfc3339(**pub_date); !time) {
      return failure("invalid value for `pub_date`: " + time.error());
    }
    manifest.pub_date = std::move(*pub_date);
  }

  // Once `platforms` is present, the top-level `url` and `signature` are not read, even if the
  // object is empty. An empty object decodes without error and fails later, when a key is looked
  // up.
  if (const Json* platforms = text::present_member(document, "platforms")) {
    if (!platforms->is_object()) {
      return failure(text::invalid_type_text(*platforms, "an object for `platforms`"));
    }
    PlatformEntries entries;
    for (const auto& [key, value] : platforms->items()) {
      auto entry = decode_platform_entry(value);
      // One malformed entry fails the whole manifest, even when it belongs to a platform other
      // than the one wanted; the key in the text tells which.
      if (!entry) return failure(fmt::format("platform `{}`: {}", key, entry.error()));
      entries.emplace(key, std::move(*entry));
    }
    manifest.packages = std::move(entries);
    return manifest;
  }

  auto url =
      required_string(document, "url", "the `url` field was not set on the updater response");
  if (!url) return failure(url.error());
  auto checked = absolute_url(*url);
  if (!checked) return failure(checked.error());
  auto signature = required_string(document, "signature",
                                   "the `signature` field was not set on the updater response");
  if (!signature) return failure(signature.error());
  manifest.packages = PlatformEntry{std::move(*checked), std::move(*signature)};
  return manifest;
}

// For "windows", "x86_64" and "nsis" the result is "windows-x86_64-nsis", "windows-x86_64";
// without an installer kind just the second. The more specific key must stay first, because the
// lookup stops at the first hit.
std::vector<std::string> platform_key_candidates(std::string_view target, std::string_view arch,
                                                 std::optional<std::string_view> installer_kind) {
  std::vector<std::string> keys;
  if (installer_kind) keys.push_back(fmt::format("{}-{}-{}", target, arch, *installer_kind));
  keys.push_back(fmt::format("{}-{}", target, arch));
  return keys;
}

Result<PlatformEntry> choose_platform_entry(const UpdateManifest& manifest,
                                            const std::vector<std::string>& candidates) {
  // The single package is returned without looking at the candidates, so even an empty list
  // succeeds in this form.
  if (const auto* single = std::get_if<PlatformEntry>(&manifest.packages)) return *single;
  const auto& entries = std::get<PlatformEntries>(manifest.packages);
  // The candidates' order decides, not the map's sorted order.
  for (const std::string& key : candidates) {
    if (const auto found = entries.find(key); found != entries.end()) return found->second;
  }
  return failure(fmt::format("none of the platform keys `{}` was found in the `platforms` object",
                             fmt::join(candidates, "`, `")));
}

}  // namespace quelm::updater
