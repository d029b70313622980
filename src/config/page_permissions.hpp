#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quelm::config {

// Whose pages an entry grants a command to: pages the shell serves itself from its own origin, or
// remote pages whose address matches a pattern.
enum class PermissionContext { Local, Remote };

// One grant of one command.
struct PermissionEntry {
  PermissionContext context = PermissionContext::Local;
  std::string remote_url_pattern;     // glob over the page's origin; used only for Remote
  std::vector<std::string> windows;   // glob patterns over the calling window's label
  std::vector<std::string> webviews;  // glob patterns over the calling web view's label
  std::optional<std::string> scope;
};

// The commands that pages may call, compiled into the program and never changed at run time.
struct PagePermissionSet {
  std::map<std::string, std::vector<PermissionEntry>, std::less<>> allowed;
  std::map<std::string, std::vector<PermissionEntry>, std::less<>> denied;
};

}  // namespace quelm::config
