#pragma once

// The shell's own command groups and the default permission set of each, as plain data. It is
// read when the shell registers its groups and when it resolves the page permission set, so it
// depends on nothing.

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace quelm::shell {

struct CoreGroup {
  std::string_view name;
  // Commands of the group's default permission set. Only read-only queries, event listening and
  // emitting, and path arithmetic: nothing that changes a window, ends the process or updates it.
  std::span<const std::string_view> default_commands;
};

namespace core_detail {
inline constexpr std::string_view kPath[] = {
    "resolve_directory", "join", "normalize", "dirname", "basename", "extname", "is_absolute"};
inline constexpr std::string_view kEvent[] = {"listen", "unlisten", "emit"};
inline constexpr std::string_view kWindow[] = {
    "get_all_windows", "title",        "inner_size",   "outer_size",   "inner_position",
    "outer_position",  "scale_factor", "is_maximized", "is_minimized", "is_fullscreen",
    "is_visible",      "is_focused",   "is_resizable", "is_decorated"};
inline constexpr std::string_view kWebview[] = {"get_all_webviews"};
inline constexpr std::string_view kApp[] = {"name", "version", "identifier"};
}  // namespace core_detail

// The groups the shell registers when it is built, in registration order. The resources, image
// and menu groups exist but offer no command yet.
inline constexpr std::array<CoreGroup, 8> kCoreGroups = {{
    {"path", core_detail::kPath},
    {"event", core_detail::kEvent},
    {"window", core_detail::kWindow},
    {"webview", core_detail::kWebview},
    {"app", core_detail::kApp},
    {"resources", {}},
    {"image", {}},
    {"menu", {}},
}};

// The default core permission set is the union of these groups' default sets, in this order.
// The shell has no tray, so that set is empty.
inline constexpr std::array<std::string_view, 9> kCoreDefaultSetOrder = {
    "path", "event", "window", "webview", "app", "image", "resources", "menu", "tray"};

// The name under which a page calls a command of a group or plugin: "plugin:window|title".
inline std::string command_name(std::string_view group, std::string_view command) {
  std::string name = "plugin:";
  name.append(group).append("|").append(command);
  return name;
}

}  // namespace quelm::shell
