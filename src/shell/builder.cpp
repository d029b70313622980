/*
 * Collects plugins and a set-up hook, then builds the shared state that a shell runs on. The calls
 * to plugin() and setup() only store what they are given; build() creates the ShellState,
 * registers the core commands, then initialises each plugin before adding its commands. A page's
 * message later enters through App::bridge_call, which passes it on with the permissions and
 * command table of that same state.
 */
#include "shell/builder.hpp"

#include "platform/self_process.hpp"
#include "shell/core_permissions.hpp"
#include "shell/shell_state.hpp"

namespace quelm::shell {
namespace {

// A plugin's section of the configuration. Only the updater has one.
const nlohmann::ordered_json& plugin_section(const config::AppConfig& config,
                                             std::string_view plugin) {
  // Static because a reference to it is returned; a default-made value is JSON null.
  static const nlohmann::ordered_json kNone;
  return plugin == "updater" ? config.updater : kNone;
}

}  // namespace

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Result<App> Builder::build(AppContext context) {
  auto state = std::make_shared<ShellState>(std::move(context));
  state->setup = std::move(setup_);
  if (auto arguments = platform::current_arguments()) state->arguments = std::move(*arguments);

  register_core_commands(*state);
  for (Plugin& plugin : plugins_) {
    if (plugin.initialise) {
      if (auto initialised = plugin.initialise(plugin_section(state->context.config, plugin.name));
          !initialised) {
        return failure(initialised.error());
      }
    }
    // The handle is made per call: a plugin must not keep the shell alive by itself.
    std::weak_ptr<ShellState> weak = state;
    // Each command copies the handler, so clearing plugins_ below leaves the commands working.
    for (const std::string& command : plugin.commands) {
      state->commands.add(command_name(plugin.name, command),
                          [weak, handler = plugin.handle_command](
                              const Invocation& call) -> Result<nlohmann::json> {
                            const std::string_view name = call.command;
                            if (!handler) return failure(not_found_text(name));
                            // For "plugin:updater|check" the bar is at index 14, so the handler
                            // gets "check".
                            const auto bar = name.find('|');
                            return handler(name.substr(bar + 1), call.args, AppHandle(weak.lock()));
                          });
    }
  }
  plugins_.clear();
  return App(std::move(state));
}

std::string App::bridge_call(std::string_view message, const Caller& caller) {
  return handle_bridge_message(message, caller, state_->context.permissions, state_->commands);
}

}  // namespace quelm::shell
