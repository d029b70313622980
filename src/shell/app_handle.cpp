/*
 * Forwards calls to the one ShellState that copies of a handle share, and ends or restarts the
 * process. A restart off the main thread only leaves a flag and an exit request; App::run does the
 * relaunch after its loop has stopped.
 */
#include "shell/app_handle.hpp"

#include "platform/diagnostics.hpp"
#include "platform/self_process.hpp"
#include "platform/threads.hpp"
#include "platform/user_dirs.hpp"
#include "shell/shell_state.hpp"

namespace quelm::shell {

const config::AppConfig& AppHandle::config() const { return state_->context.config; }

Result<std::filesystem::path> AppHandle::local_data_dir() const {
  return app_local_data_dir(*state_);
}

Result<std::filesystem::path> app_local_data_dir(const ShellState& state) {
  auto base = platform::local_data_dir();
  if (!base) return failure(base.error());
  return *base / state.context.config.identifier;
}

const std::vector<std::string>& AppHandle::arguments() const { return state_->arguments; }

void AppHandle::cleanup_before_exit() const { run_exit_cleanup(*state_); }

void AppHandle::request_exit(int status) const { state_->exit_gate.post(status); }

void AppHandle::restart() const {
  if (platform::is_main_thread()) relaunch_and_exit(*state_);
  // Set before the exit is posted, since App::run reads it as soon as the loop ends.
  state_->restart_requested = true;
  request_exit(0);
  platform::park_thread_forever();
}

void run_exit_cleanup(ShellState& state) {
  // A step must not call this function itself: call_once would wait on its own flag.
  std::call_once(state.cleanup_once, [&state] {
    for (const auto& step : state.exit_steps) step();
  });
}

void relaunch_and_exit(ShellState& state) {
  run_exit_cleanup(state);
  // A failed start is not reported: the process ends with status 0 all the same.
  [[maybe_unused]] auto started = platform::start_current_executable(state.arguments);
  platform::exit_process(0);
}

}  // namespace quelm::shell
