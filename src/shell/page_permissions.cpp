#include "shell/page_permissions.hpp"

#include <algorithm>
#include <string_view>

#include "shell/core_permissions.hpp"

namespace quelm::shell {
namespace {

// The grant as it is written down: a permission identifier, the windows it is for and the kind of
// page. "core:default" stands for the union of the core groups' default sets.
struct Grant {
  std::string_view permission;
  std::vector<std::string> windows;
  config::PermissionContext context;
};

std::vector<std::string> resolve_permission(std::string_view permission) {
  std::vector<std::string> commands;
  if (permission != "core:default") return commands;
  for (std::string_view set : kCoreDefaultSetOrder) {
    const auto group = std::ranges::find(kCoreGroups, set, &CoreGroup::name);
    if (group == kCoreGroups.end()) continue;  // a set with no group behind it is empty
    for (std::string_view command : group->default_commands) {
      commands.push_back(command_name(group->name, command));
    }
  }
  return commands;
}

}  // namespace

config::PagePermissionSet build_page_permission_set() {
  const Grant grant{"core:default", {"main"}, config::PermissionContext::Local};
  config::PagePermissionSet set;
  for (std::string& command : resolve_permission(grant.permission)) {
    auto& entries = set.allowed[std::move(command)];
    if (!entries.empty()) continue;  // the union holds each command once
    config::PermissionEntry entry;
    entry.context = grant.context;
    entry.windows = grant.windows;
    entries.push_back(std::move(entry));
  }
  return set;
}

}  // namespace quelm::shell
