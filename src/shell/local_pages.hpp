#pragma once

// The pages the shell serves itself from its own origin (quelm://localhost): the front-end files
// compiled into the program. Both web view backends answer their scheme requests from here.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/context.hpp"

namespace quelm::shell {

struct LocalPage {
  std::string_view mime_type;
  std::string body;
};

// The embedded file at `path` of the shell's origin ("/" is "/index.html"), decompressed. Nothing
// when no file has that path (or its stored form is damaged, which a build never makes).
std::optional<LocalPage> find_local_page(std::span<const EmbeddedAsset> assets,
                                         std::string_view path);

// The same for a whole address, which must be of the shell's own origin ("quelm://localhost/...");
// the query and the fragment do not count. Nothing for any other address.
std::optional<LocalPage> find_local_page_at(std::span<const EmbeddedAsset> assets,
                                            std::string_view address);

}  // namespace quelm::shell
