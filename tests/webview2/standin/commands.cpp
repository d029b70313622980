// The test's commands: each a JSON object {"id": ..., "command": name, ...} in a file of the
// channel's commands/ folder, run on the UI thread, answered by a `done` event with its id (and
// an "error" when the command could not be carried out). The commands and their fields:
//   describe-window                 logs `window`: the first controller's parent window
//   describe-objects                logs `objects`: the live objects and their counts
//   set-source uri                  the current document's address, without events
//   post-message source json|string WebMessageReceived from a document at `source`
//   permission uri kind user_initiated, new-window uri, download uri
//                                   the event, then its answer logged
//   request uri method headers [context]
//                                   WebResourceRequested if a filter matches; the response logged
//   process-failed kind             ProcessFailed on every live web view (kind 0: browser-exit)
//   browser-exit                    the browser process ends; its objects are dead
//   close-window                    WM_CLOSE to the parent window, as its close button sends
//   release-script                  delivers the script completions held by hold-script

#include <string>

#include "standin/browser.hpp"

namespace quelm::webview2_standin {
namespace {

nlohmann::json rect_json(const RECT& rect) {
  return {{"left", rect.left}, {"top", rect.top}, {"right", rect.right}, {"bottom", rect.bottom}};
}

std::wstring text_field(const nlohmann::json& command, const char* name,
                        std::string_view fallback = "") {
  return wide(command.value(name, std::string(fallback)));
}

// Headers as [[name, value], ...] or {name: value, ...}.
HeaderList header_field(const nlohmann::json& command) {
  HeaderList headers;
  const auto found = command.find("headers");
  if (found == command.end()) return headers;
  if (found->is_object()) {
    for (const auto& [name, value] : found->items()) {
      headers.emplace_back(wide(name), wide(value.get<std::string>()));
    }
  } else {
    for (const auto& pair : *found) {
      headers.emplace_back(wide(pair.at(0).get<std::string>()),
                           wide(pair.at(1).get<std::string>()));
    }
  }
  return headers;
}

std::string describe_window() {
  const HWND window = runtime().main_parent;
  if (window == nullptr || !::IsWindow(window)) return "no parent window";
  const int length = ::GetWindowTextLengthW(window);
  std::wstring title(static_cast<std::size_t>(length) + 1, L'\0');
  title.resize(static_cast<std::size_t>(::GetWindowTextW(window, title.data(), length + 1)));
  RECT client{}, frame{};
  ::GetClientRect(window, &client);
  ::GetWindowRect(window, &frame);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof(monitor);
  ::GetMonitorInfoW(::MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor);
  log({{"event", "window"},
       {"title", utf8(title)},
       {"client", rect_json(client)},
       {"window", rect_json(frame)},
       {"visible", ::IsWindowVisible(window) != FALSE},
       {"dpi", ::GetDpiForWindow(window)},
       {"work_area", rect_json(monitor.rcWork)},
       {"monitor", rect_json(monitor.rcMonitor)}});
  return {};
}

// The live environments, controllers and web views with their reference counts (the
// stand-in's own included), for a test that looks for a reference the program kept.
void describe_objects() {
  const Runtime& state = runtime();
  auto describe = [](const auto& objects) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto* object : objects) {
      list.push_back({{"references", object->references()}, {"dead", object->dead()}});
    }
    return list;
  };
  log({{"event", "objects"},
       {"environments", describe(state.environments)},
       {"controllers", describe(state.controllers)},
       {"web_views", describe(state.web_views)}});
}

// Runs one command; the text says why it could not be carried out, or is empty.
std::string run_command(const nlohmann::json& command) {
  const std::string name = command.value("command", "");
  Runtime& state = runtime();
  if (name == "describe-window") return describe_window();
  if (name == "describe-objects") {
    describe_objects();
    return {};
  }
  if (name == "close-window") {
    if (state.main_parent == nullptr || !::IsWindow(state.main_parent)) return "no parent window";
    ::PostMessageW(state.main_parent, WM_CLOSE, 0, 0);
    return {};
  }
  if (name == "release-script") {
    for (auto& deliver : std::exchange(state.held_scripts, {})) {
      state.dispatcher.post(std::move(deliver));
    }
    return {};
  }
  if (name == "browser-exit") {
    end_browser_process();
    return {};
  }
  if (name == "process-failed") {
    const auto kind = static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(command.at("kind").get<int>());
    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
      end_browser_process();
      return {};
    }
    std::vector<ComPtr<WebView>> live;
    for (WebView* web_view : state.web_views) {
      if (!web_view->closed() && !web_view->dead()) live.emplace_back(web_view);
    }
    for (const auto& web_view : live) web_view->raise_process_failed(kind);
    return {};
  }

  // The rest address the current web view.
  const ComPtr<WebView> web_view(current_web_view());
  if (!web_view) return "no live web view";
  if (name == "set-source") {
    web_view->set_source(text_field(command, "uri"));
  } else if (name == "post-message") {
    const std::wstring source = text_field(command, "source");
    if (command.contains("string")) {
      const std::string text = command.at("string").get<std::string>();
      web_view->raise_web_message(source, wide(nlohmann::json(text).dump()), wide(text));
    } else {
      web_view->raise_web_message(source, text_field(command, "json"), std::nullopt);
    }
  } else if (name == "permission") {
    web_view->raise_permission(
        text_field(command, "uri"),
        static_cast<COREWEBVIEW2_PERMISSION_KIND>(command.at("kind").get<int>()),
        command.value("user_initiated", false));
  } else if (name == "new-window") {
    web_view->raise_new_window(text_field(command, "uri"));
  } else if (name == "download") {
    web_view->raise_download(text_field(command, "uri"));
  } else if (name == "request") {
    web_view->raise_request(
        text_field(command, "uri"), text_field(command, "method", "GET"), header_field(command),
        static_cast<COREWEBVIEW2_WEB_RESOURCE_CONTEXT>(
            command.value("context", static_cast<int>(COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL))));
  } else {
    return "unknown command `" + name + "`";
  }
  return {};
}

}  // namespace

void run_pending_commands() {
  // A handler that pumps messages (a modal loop, a wait for the browser to exit) must not start
  // the next command inside the one that raised its event.
  static bool running = false;
  if (running || !runtime().channel) return;
  running = true;
  for (const auto& file : runtime().channel->pending_commands()) {
    const auto command = runtime().channel->take_command(file);
    nlohmann::json done = {{"event", "done"}, {"id", nullptr}};
    if (!command) {
      done["error"] = "unreadable command " + file.filename().string();
      log(std::move(done));
      continue;
    }
    done["id"] = command->value("id", nlohmann::json());
    std::string error;
    try {
      error = run_command(*command);
    } catch (const nlohmann::json::exception& failure) {
      error = std::string("malformed command: ") + failure.what();
    }
    if (!error.empty()) done["error"] = error;
    log(std::move(done));
  }
  running = false;
}

}  // namespace quelm::webview2_standin
