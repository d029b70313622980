#include "config/page_permissions.hpp"

#include <algorithm>
#include <string_view>

#include "shell/core_permissions.hpp"

namespace quelm::config {
namespace {

// The grant as it is written down: a permission identifier, the windows it is for and the kind of
// page. "core:default" stands for the union of the core groups' default sets.
struct Grant {
  std::string_view permission;
  std::vector<std::string> windows;
  PermissionContext context;
};

std::vector<std::string> resolve_permission(std::string_view permission) {
  std::vector<std::string> commands;
  if (permission != "core:default") return commands;
  for (std::string_view set : shell::kCoreDefaultSetOrder) {
    const auto group = std::ranges::find(shell::kCoreGroups, set, &shell::CoreGroup::name);
    if (group == shell::kCoreGroups.end()) continue;  // a set with no group behind it is empty
    for (std::string_view command : group->default_commands) {
      commands.push_back(shell::command_name(group->name, command));
    }
  }
  return commands;
}

}  // namespace

PagePermissionSet build_page_permission_set() {
  const Grant grant{"core:default", {"main"}, PermissionContext::Local};
  PagePermissionSet set;
  for (std::string& command : resolve_permission(grant.permission)) {
    auto& entries = set.allowed[std::move(command)];
    if (!entries.empty()) continue;  // the union holds each command once
    PermissionEntry entry;
    entry.context = grant.context;
    entry.windows = grant.windows;
    entries.push_back(std::move(entry));
  }
  return set;
}

}  // namespace quelm::config
