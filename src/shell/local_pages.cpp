#include "shell/local_pages.hpp"

#include <zlib.h>

#include "shell/bridge.hpp"
#include "updater/url.hpp"

namespace quelm::shell {

std::optional<LocalPage> find_local_page(std::span<const EmbeddedAsset> assets,
                                         std::string_view path) {
  if (path == "/") path = "/index.html";
  for (const EmbeddedAsset& asset : assets) {
    if (asset.path != path) continue;
    // A zlib stream behind the 4-byte big-endian length of what it holds.
    const auto stored = asset.compressed;
    if (stored.size() < 4) return std::nullopt;
    const uLongf length = (uLongf{stored[0]} << 24) | (uLongf{stored[1]} << 16) |
                          (uLongf{stored[2]} << 8) | uLongf{stored[3]};
    std::string body(length, '\0');
    uLongf written = length;
    if (::uncompress(reinterpret_cast<Bytef*>(body.data()), &written, stored.data() + 4,
                     static_cast<uLong>(stored.size() - 4)) != Z_OK ||
        written != length) {
      return std::nullopt;
    }
    return LocalPage{asset.mime_type, std::move(body)};
  }
  return std::nullopt;
}

std::optional<LocalPage> find_local_page_at(std::span<const EmbeddedAsset> assets,
                                            std::string_view address) {
  const auto url = updater::parse_url(address);
  if (!url || url->scheme != kShellScheme || url->host != "localhost") return std::nullopt;
  // The serialised URL is "quelm://localhost" followed by the path, the query and the fragment.
  std::string_view rest = url->href;
  rest.remove_prefix(kLocalOrigin.size());
  const std::string_view path = rest.substr(0, rest.find_first_of("?#"));
  return find_local_page(assets, path.empty() ? "/" : path);
}

}  // namespace quelm::shell
