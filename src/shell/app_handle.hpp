#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "platform/result.hpp"

namespace quelm::shell {

struct ShellState;

// A reference to the running shell. Copies are cheap and every operation may be called from any
// thread; the shell's state lives as long as the longest-lived copy.
class AppHandle final {
 public:
  explicit AppHandle(std::shared_ptr<ShellState> state) : state_(std::move(state)) {}

  const config::AppConfig& config() const;

  // The per-user local application data folder joined with the application identifier. Not
  // created; fails when the system gives no per-user data folder.
  Result<std::filesystem::path> local_data_dir() const;

  // The command-line arguments as captured at start, the executable path first.
  const std::vector<std::string>& arguments() const;

  // Runs the clean-up that precedes the end of the process (the plugins' exit steps), once per
  // process whoever calls it first; later calls return at once. Safe while the loop still runs.
  void cleanup_before_exit() const;

  // Asks the event loop to stop; the process then ends with `status`. Returns at once.
  void request_exit(int status) const;

  // Starts the executable again with the same arguments and ends this process with status 0.
  // On the main thread this happens at once; from any other thread the shell is marked for
  // restart and asked to stop, and the calling thread waits until the process ends.
  [[noreturn]] void restart() const;

 private:
  std::shared_ptr<ShellState> state_;
};

}  // namespace quelm::shell
