#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "shell/app_handle.hpp"
#include "shell/bridge.hpp"
#include "shell/context.hpp"

namespace quelm::shell {

class App;

// Runs once on the main thread, after the configured windows exist. An error ends start-up.
using SetupHook = std::function<Result<void>(App&)>;

// A plugin: page commands under "plugin:<name>|<command>", and an initialisation step that gets
// the plugin's own section of the configuration (null when the configuration has none).
struct Plugin {
  std::string name;
  std::vector<std::string> commands;
  std::function<Result<nlohmann::json>(std::string_view command, const nlohmann::json& args,
                                       const AppHandle& app)>
      handle_command;
  std::function<Result<void>(const nlohmann::ordered_json& section)> initialise;
};

// Assembles a shell. Everything not set here keeps the shell's defaults.
class Builder final {
 public:
  Builder& plugin(Plugin plugin);
  Builder& setup(SetupHook hook);

  // Registers the shell's own command groups, then initialises the plugins in the order they
  // were added. Fails with the first plugin's initialisation error. No window exists yet.
  Result<App> build(AppContext context);

 private:
  std::vector<Plugin> plugins_;
  SetupHook setup_;
};

// A built shell, ready to run.
class App final {
 public:
  explicit App(std::shared_ptr<ShellState> state) : state_(std::move(state)) {}

  AppHandle handle() const { return AppHandle(state_); }

  // Answers one bridge message from `caller` as the web view's bridge does. Main thread only.
  std::string bridge_call(std::string_view message, const Caller& caller);

  // Runs the event loop on the calling (main) thread. On the loop's first ready event it creates
  // the configured windows, then calls the set-up hook; a window that cannot be created, or an
  // error from the hook, is a fatal "Failed to setup app: " error. Ends the process when the loop
  // stops: with the requested status (0 when none was requested), or by a restart.
  [[noreturn]] void run();

 private:
  std::shared_ptr<ShellState> state_;
};

}  // namespace quelm::shell
