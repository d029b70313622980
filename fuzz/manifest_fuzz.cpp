// The update manifest decoder on any JSON document, and the choice of a package from what it
// accepts: the version reads back from its text, and a chosen package has an absolute URL.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "check.hpp"
#include "updater/manifest.hpp"
#include "updater/rfc3339.hpp"
#include "url/url.hpp"

using quelm::fuzz::require;
namespace up = quelm::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto document =
      nlohmann::json::parse(quelm::fuzz::as_text(data, size), nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return 0;
  const auto manifest = up::decode_update_manifest(document);
  if (!manifest) return 0;

  const auto version = quelm::semver::parse_semantic_version(to_string(manifest->version));
  require(version.has_value() && *version == manifest->version, "the version reads back");
  if (manifest->pub_date) {
    require(up::parse_rfc3339(*manifest->pub_date).has_value(), "the date is RFC 3339");
  }
  for (const std::optional<std::string_view> installer :
       {std::optional<std::string_view>(), std::optional<std::string_view>("nsis")}) {
    const auto entry = up::choose_platform_entry(
        *manifest, up::platform_key_candidates("windows", "x86_64", installer));
    if (entry)
      require(quelm::url::parse_url(entry->url).has_value(), "a package has an absolute URL");
  }
  return 0;
}
