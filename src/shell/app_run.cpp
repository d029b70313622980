// Start-up and exit, the same for every window backend.
#include <fmt/format.h>

#include "platform/fatal.hpp"
#include "platform/self_process.hpp"
#include "shell/builder.hpp"
#include "shell/shell_state.hpp"
#include "shell/window_backend.hpp"

namespace quelm::shell {

void App::run() {
  ShellState& state = *state_;
  const std::unique_ptr<WindowBackend> backend = make_window_backend(state);
  state.exit_gate.open([&backend = *backend](int status) { backend.request_exit(status); });

  const int status = backend->run_loop([this, &state] {
    if (state.setup) {
      if (auto set_up = state.setup(*this); !set_up) {
        platform::fatal_error(fmt::format("Failed to setup app: {}", set_up.error()));
      }
    }
    state.serving = true;
  });

  // The loop has stopped: the exit event, then the release of the shell's resources.
  state.exit_gate.close();
  run_exit_cleanup(state);
  backend->release(state.restart_requested ? ReleaseFor::kRestart : ReleaseFor::kExit);
  if (state.restart_requested) relaunch_and_exit(state);
  platform::exit_process(status);
}

}  // namespace quelm::shell
