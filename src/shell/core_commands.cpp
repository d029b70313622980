// The shell's own command groups. Each command reads its arguments from the call's "args"
// object; a missing or mistyped argument is an error reply naming it.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "platform/files.hpp"
#include "platform/user_dirs.hpp"
#include "shell/core_permissions.hpp"
#include "shell/shell_state.hpp"

namespace quelm::shell {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Returns a copy of the argument. If args is not an object, find() gives end(), so that case ends
// in the same error as a missing key. An empty string is accepted.
Result<std::string> string_arg(const Invocation& call, std::string_view key) {
  const auto found = call.args.find(key);
  if (found == call.args.end() || !found->is_string()) {
    return failure(
        fmt::format("invalid args `{}` for command `{}`: expected a string", key, call.command));
  }
  return found->get<std::string>();
}

// The "app..." names add the configured identifier to the base folder: with identifier "a.b",
// "appConfig" is config_dir()/a.b while "config" is config_dir() itself. "appData" and
// "appLocalData" give the same folder.
Result<fs::path> resolve_directory(const ShellState& state, std::string_view name) {
  // A failed base lookup is passed on unchanged, so the page sees the platform's own error text.
  const auto app_folder = [&](Result<fs::path> base) -> Result<fs::path> {
    if (!base) return base;
    return *base / state.context.config.identifier;
  };
  if (name == "appLocalData" || name == "appData") return app_folder(platform::local_data_dir());
  if (name == "appConfig") return app_folder(platform::config_dir());
  if (name == "appCache") return app_folder(platform::cache_dir());
  if (name == "home") return platform::home_dir();
  if (name == "data" || name == "localData") return platform::local_data_dir();
  if (name == "config") return platform::config_dir();
  if (name == "cache") return platform::cache_dir();
  if (name == "temp") return platform::temporary_directory();
  return failure(fmt::format("unknown directory `{}`", name));
}

// Event names are kept to a plain alphabet so that they can be used as keys and shown anywhere.
bool is_valid_event_name(std::string_view name) {
  // Explicit ranges keep the test independent of the locale and reject every byte of a non-ASCII
  // UTF-8 character. "page:open/1" passes; "page.open" fails on the dot.
  return !name.empty() && name.size() <= 256 && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

// Shared by listen, unlisten and emit, so a name that one of them refuses is refused by the others
// too.
Result<std::string> event_arg(const Invocation& call) {
  auto name = string_arg(call, "event");
  if (!name) return name;
  if (!is_valid_event_name(*name)) {
    return failure("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  }
  return name;
}

// The resolve_directory handler keeps a reference to the state whose table holds it, so the state
// must stay at one address after registration. The other path commands only work on the text they
// get, so the path need not exist.
void add_path_commands(CommandTable& commands, const ShellState& state) {
  const auto add = [&](std::string_view command, CommandHandler handler) {
    commands.add(command_name("path", command), std::move(handler));
  };
  add("resolve_directory", [&state](const Invocation& call) -> Result<Json> {
    auto name = string_arg(call, "directory");
    if (!name) return failure(name.error());
    auto path = resolve_directory(state, *name);
    if (!path) return failure(path.error());
    return Json(platform::path_to_utf8(*path));
  });
  add("join", [](const Invocation& call) -> Result<Json> {
    const auto paths = call.args.find("paths");
    if (paths == call.args.end() || !paths->is_array() ||
        !std::ranges::all_of(*paths, [](const Json& part) { return part.is_string(); })) {
      return failure(
          "invalid args `paths` for command `plugin:path|join`: expected an array of strings");
    }
    // Appending follows std::filesystem: an absolute part replaces what came before it. On POSIX
    // ["/a", "..", "b"] gives "/a/../b" and then "/b", while ["/a", "/b"] gives "/b" directly. An
    // empty array gives an empty string.
    fs::path joined;
    for (const Json& part : *paths) {
      // get_ref throws on a value that is not a string, which is why the whole array is checked
      // first.
      joined /= platform::path_from_utf8(part.get_ref<const std::string&>());
    }
    return Json(platform::path_to_utf8(joined.lexically_normal()));
  });
  // The operation is a plain function pointer, so it is copied into the handler and stays valid
  // after this function returns; a lambda with captures would not convert to it.
  const auto add_lexical = [&](std::string_view command, Json (*operation)(const fs::path&)) {
    add(command, [operation](const Invocation& call) -> Result<Json> {
      auto path = string_arg(call, "path");
      if (!path) return failure(path.error());
      return operation(platform::path_from_utf8(*path));
    });
  };
  add_lexical("normalize",
              [](const fs::path& p) { return Json(platform::path_to_utf8(p.lexically_normal())); });
  // A trailing separator counts as an empty last part: "/a/b" gives "/a", but "/a/b/" gives
  // "/a/b".
  add_lexical("dirname",
              [](const fs::path& p) { return Json(platform::path_to_utf8(p.parent_path())); });
  // For the same reason "/a/b/" has an empty base name.
  add_lexical("basename",
              [](const fs::path& p) { return Json(platform::path_to_utf8(p.filename())); });
  // The extension is returned without its dot: "a.tar.gz" gives "gz". The empty case, such as
  // ".profile", needs the test because substr(1) on an empty string throws.
  add_lexical("extname", [](const fs::path& p) {
    const std::string extension = platform::path_to_utf8(p.extension());
    return Json(extension.empty() ? extension : extension.substr(1));
  });
  // The answer follows the platform's rules: on Windows "/a" has no drive and is not absolute.
  add_lexical("is_absolute", [](const fs::path& p) { return Json(p.is_absolute()); });
}

// Listeners are kept per web view label, as a map from listener id to event name. The Qt backend
// erases a label's whole entry when a page load starts, so ids held by the previous page then
// match nothing.
void add_event_commands(CommandTable& commands, ShellState& state) {
  commands.add(command_name("event", "listen"), [&state](const Invocation& call) -> Result<Json> {
    auto event = event_arg(call);
    if (!event) return failure(event.error());
    // One counter serves all web views, so an id is not handed out again after its listener is
    // removed.
    const std::uint64_t id = state.next_listener_id++;
    state.listeners[call.caller.webview_label].emplace(id, std::move(*event));
    return Json(id);
  });
  commands.add(command_name("event", "unlisten"), [&state](const Invocation& call) -> Result<Json> {
    auto event = event_arg(call);
    if (!event) return failure(event.error());
    const auto id = call.args.find("eventId");
    // Negative and fractional numbers fail here, so the conversion to uint64_t below cannot change
    // the value.
    if (id == call.args.end() || !id->is_number_unsigned()) {
      return failure(
          "invalid args `eventId` for command `plugin:event|unlisten`: expected an integer");
    }
    // Only the caller's own entry is searched, so a page cannot remove another web view's
    // listener. The event name must match as well. An unknown id still gets a null reply, which
    // makes a repeated call harmless.
    if (auto webview = state.listeners.find(call.caller.webview_label);
        webview != state.listeners.end()) {
      const auto listener = webview->second.find(id->get<std::uint64_t>());
      if (listener != webview->second.end() && listener->second == *event) {
        webview->second.erase(listener);
      }
    }
    return Json(nullptr);
  });
  // Sends one delivery per matching listener, not per web view: two listeners for the same event
  // in one view mean two deliveries with different ids. The emitting view is included if it
  // listens.
  commands.add(command_name("event", "emit"), [&state](const Invocation& call) -> Result<Json> {
    auto event = event_arg(call);
    if (!event) return failure(event.error());
    const auto payload = call.args.find("payload");
    for (const auto& [webview, listeners] : state.listeners) {
      for (const auto& [id, name] : listeners) {
        if (name != *event || !state.windows.deliver_event) continue;
        state.windows.deliver_event(
            webview, Json{{"event", name},
                          {"id", id},
                          {"payload", payload == call.args.end() ? Json(nullptr) : *payload}});
      }
    }
    return Json(nullptr);
  });
}

// The window hooks are tested on each call rather than at registration, so a backend may install
// them after the commands exist. Without a labels hook the list is an empty array.
void add_window_commands(CommandTable& commands, const ShellState& state) {
  commands.add(command_name("window", "get_all_windows"), [&state](const Invocation&) {
    return Result<Json>(state.windows.labels ? Json(state.windows.labels()) : Json::array());
  });
  // Each query only picks fields from a WindowState fetched for that call; finding the window and
  // reporting errors is done once, here.
  const auto add = [&](std::string_view command, Json (*query)(const WindowState&)) {
    commands.add(
        command_name("window", command), [&state, query](const Invocation& call) -> Result<Json> {
          // The caller's own window is the default. A "label" that is present must be a string, so
          // an explicit null is an error and does not select the default.
          std::string label = call.caller.window_label;
          if (const auto named = call.args.find("label"); named != call.args.end()) {
            if (!named->is_string()) {
              return failure(fmt::format("invalid args `label` for command `{}`: expected a string",
                                         call.command));
            }
            label = named->get<std::string>();
          }
          // An unset hook and an unknown label both end as "window not found".
          const auto window = state.windows.state ? state.windows.state(label) : std::nullopt;
          if (!window) return failure("window not found");
          return query(*window);
        });
  };
  add("title", [](const WindowState& w) { return Json(w.title); });
  // A list of pairs that each start with a string becomes a JSON object, for example
  // {"width":800,"height":600}.
  add("inner_size", [](const WindowState& w) {
    return Json{{"width", w.inner_width}, {"height", w.inner_height}};
  });
  add("outer_size", [](const WindowState& w) {
    return Json{{"width", w.outer_width}, {"height", w.outer_height}};
  });
  add("inner_position", [](const WindowState& w) {
    return Json{{"x", w.inner_x}, {"y", w.inner_y}};
  });
  add("outer_position", [](const WindowState& w) {
    return Json{{"x", w.outer_x}, {"y", w.outer_y}};
  });
  add("scale_factor", [](const WindowState& w) { return Json(w.scale_factor); });
  add("is_maximized", [](const WindowState& w) { return Json(w.maximized); });
  add("is_minimized", [](const WindowState& w) { return Json(w.minimized); });
  add("is_fullscreen", [](const WindowState& w) { return Json(w.fullscreen); });
  add("is_visible", [](const WindowState& w) { return Json(w.visible); });
  add("is_focused", [](const WindowState& w) { return Json(w.focused); });
  add("is_resizable", [](const WindowState& w) { return Json(w.resizable); });
  add("is_decorated", [](const WindowState& w) { return Json(w.decorated); });
}

void add_webview_commands(CommandTable& commands, const ShellState& state) {
  commands.add(command_name("webview", "get_all_webviews"), [&state](const Invocation&) {
    // Every window holds one web view, labelled like the window.
    return Result<Json>(state.windows.labels ? Json(state.windows.labels()) : Json::array());
  });
}

// Capturing config by reference binds to the object inside the state, not to this local name, so
// the handlers remain valid after the function returns.
void add_app_commands(CommandTable& commands, const ShellState& state) {
  const config::AppConfig& config = state.context.config;
  commands.add(command_name("app", "name"),
               [&config](const Invocation&) { return Result<Json>(config.product_name); });
  commands.add(command_name("app", "version"),
               [&config](const Invocation&) { return Result<Json>(config.version); });
  commands.add(command_name("app", "identifier"),
               [&config](const Invocation&) { return Result<Json>(config.identifier); });
}

}  // namespace

// Groups are matched by name, so a group added to kCoreGroups gets no handlers until a line here
// names it. Its default_commands only feed the page permission set: a command must be both listed
// there and registered here for the default grant to make it usable.
void register_core_commands(ShellState& state) {
  // The order of registration follows the core groups' table; resources, image and menu have no
  // commands yet, so there is nothing to add for them.
  for (const CoreGroup& group : kCoreGroups) {
    if (group.name == "path") add_path_commands(state.commands, state);
    if (group.name == "event") add_event_commands(state.commands, state);
    if (group.name == "window") add_window_commands(state.commands, state);
    if (group.name == "webview") add_webview_commands(state.commands, state);
    if (group.name == "app") add_app_commands(state.commands, state);
  }
}

}  // namespace quelm::shell
