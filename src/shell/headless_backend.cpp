// The window backend of test variants that run where no web view can (Wine has no WebView2
// runtime): no window at all, everything else as in the program. The set-up hook runs at once on
// the main thread, which then waits for an exit or a restart request.
#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/fatal.hpp"
#include "platform/self_process.hpp"
#include "shell/builder.hpp"
#include "shell/shell_state.hpp"

namespace quelm::shell {
namespace {

struct ExitRequest {
  std::mutex mutex;
  std::condition_variable made;
  std::optional<int> status;
};

}  // namespace

void App::run() {
  ShellState& state = *state_;
  static ExitRequest exit_request;
  state.post_exit = [](int status) {
    {
      const std::lock_guard lock(exit_request.mutex);
      if (!exit_request.status) exit_request.status = status;
    }
    exit_request.made.notify_all();
  };
  state.windows.labels = [] { return std::vector<std::string>(); };
  state.windows.state = [](std::string_view) { return std::optional<WindowState>(); };
  state.windows.deliver_event = [](std::string_view, const nlohmann::json&) {};

  if (state.setup) {
    if (auto set_up = state.setup(*this); !set_up) {
      platform::fatal_error(fmt::format("Failed to setup app: {}", set_up.error()));
    }
  }

  int status = 0;
  {
    std::unique_lock lock(exit_request.mutex);
    exit_request.made.wait(lock, [] { return exit_request.status.has_value(); });
    status = *exit_request.status;
  }
  run_exit_cleanup(state);
  if (state.restart_requested) relaunch_and_exit(state);
  platform::exit_process(status);
}

}  // namespace quelm::shell
