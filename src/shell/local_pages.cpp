/*
 * Looks up embedded front-end files by path and inflates them into memory on each request. The
 * address form first checks scheme, host, port and credentials, then passes only the path to the
 * path form, so both share one lookup.
 */
#include "shell/local_pages.hpp"

#include <zlib.h>

#include "shell/bridge.hpp"
#include "url/url.hpp"

namespace quelm::shell {

std::optional<LocalPage> find_local_page(std::span<const EmbeddedAsset> assets,
                                         std::string_view path) {
  if (path == "/") path = "/index.html";
  for (const EmbeddedAsset& asset : assets) {
    if (asset.path != path) continue;
    // A zlib stream behind the 4-byte big-endian length of what it holds.
    const auto stored = asset.compressed;
    // The first asset with the path decides: if its data cannot be unpacked, the search does not
    // go on.
    if (stored.size() < 4) return std::nullopt;
    // Bytes 0, 0, 1, 0 give 256.
    const uLongf length = (uLongf{stored[0]} << 24) | (uLongf{stored[1]} << 16) |
                          (uLongf{stored[2]} << 8) | uLongf{stored[3]};
    std::string body(length, '\0');
    // Goes in as the buffer's capacity and comes back as the number of bytes produced, so a short
    // result is caught too.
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
  const auto parsed = url::parse_url(address);
  // Exactly the shell's own origin: a port or user information makes it another address.
  if (!parsed || parsed->scheme != kShellScheme || parsed->host != "localhost" || parsed->port ||
      parsed->includes_credentials) {
    return std::nullopt;
  }
  return find_local_page(assets, parsed->path.empty() ? "/" : parsed->path);
}

}  // namespace quelm::shell
