#pragma once

// The state behind App and AppHandle. Internal to the shell: the backend fills in the hooks that
// reach the windows before the first window exists.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "shell/bridge.hpp"
#include "shell/builder.hpp"
#include "shell/context.hpp"

namespace quelm::shell {

// A window as the windowing system reports it, in logical pixels.
struct WindowState {
  std::string title;
  int inner_width = 0, inner_height = 0;
  int outer_width = 0, outer_height = 0;
  int inner_x = 0, inner_y = 0;
  int outer_x = 0, outer_y = 0;
  double scale_factor = 1.0;
  bool maximized = false, minimized = false, fullscreen = false, visible = false;
  bool focused = false, resizable = true, decorated = true;
};

// Hooks into the web view backend. Called on the main thread only.
struct WindowHooks {
  std::function<std::vector<std::string>()> labels;
  std::function<std::optional<WindowState>(std::string_view label)> state;
  // Hands an event to the page of a web view as a "quelm:event" DOM event.
  std::function<void(std::string_view webview, const nlohmann::json& event)> deliver_event;
};

struct ShellState {
  explicit ShellState(AppContext built) : context(std::move(built)) {}

  const AppContext context;
  std::vector<std::string> arguments;
  CommandTable commands;
  SetupHook setup;

  // Event listeners by web view label: listener id to event name. Main thread only.
  std::map<std::string, std::map<std::uint64_t, std::string>, std::less<>> listeners;
  std::uint64_t next_listener_id = 1;

  WindowHooks windows;

  // Lets any thread ask the event loop to stop, for as long as the loop runs.
  class ExitGate final {
   public:
    // While open, post() hands the status to `post_exit`, which must be thread-safe.
    void open(std::function<void(int status)> post_exit) {
      const std::lock_guard lock(mutex_);
      post_exit_ = std::move(post_exit);
    }
    // After this no request reaches the loop, which may then be torn down.
    void close() {
      const std::lock_guard lock(mutex_);
      post_exit_ = nullptr;
    }
    void post(int status) {
      const std::lock_guard lock(mutex_);
      if (post_exit_) post_exit_(status);
    }

   private:
    std::mutex mutex_;
    std::function<void(int status)> post_exit_;
  };
  ExitGate exit_gate;
  std::atomic<bool> restart_requested{false};
  // False until the set-up hook has returned: until then every failure is one of start-up.
  std::atomic<bool> serving{false};

  // The clean-up before the process ends. The shell itself needs none (the web engine writes its
  // own storage as it goes); plugins may add steps while the shell is built.
  std::vector<std::function<void()>> exit_steps;
  std::once_flag cleanup_once;
};

// Registers the shell's own command groups into state.commands, in registration order.
void register_core_commands(ShellState& state);

// The per-user local data folder joined with the application identifier.
Result<std::filesystem::path> app_local_data_dir(const ShellState& state);

// Runs the exit steps once per process, whoever asks first and from whichever thread.
void run_exit_cleanup(ShellState& state);

// Relaunches the executable and ends the process with status 0, after the clean-up.
[[noreturn]] void relaunch_and_exit(ShellState& state);

}  // namespace quelm::shell
