#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace quelm::platform {

// The current process's id.
unsigned long current_process_id();

// The value of an environment variable of the system (not a setting of the program's own).
std::optional<std::string> environment_variable(std::string_view name);

// Opens `program` with the `parameters` text the way the desktop shell would (ShellExecuteW with
// "open" on Windows); on POSIX the text is split at spaces into arguments and the program runs
// detached, in a session of its own, so it outlives this process. Whether it started is not
// reported.
void open_program(const std::filesystem::path& program, std::string_view parameters);

// A child process whose standard output and standard error go to pipes and whose standard input
// is the parent's; on Windows it gets no console window. It inherits those three streams and
// nothing else of this process (never a socket of the print service). Owning: the destructor
// kills a child that is still running, and whatever it started, reaps it and closes every pipe,
// so nothing outlives the object.
class ChildProcess final {
 public:
  // Starts `program`, looked up in the folders of PATH only (never the current folder), with
  // `arguments` passed unchanged (not through a shell). The failure text is the system's (e.g. no
  // such program).
  static Result<ChildProcess> start(std::string_view program,
                                    std::span<const std::string> arguments);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();

  enum class Wait { Exited, TimedOut };
  // Waits once, at most `limit`, for the child to end; an exited child is reaped.
  Result<Wait> wait_for(std::chrono::milliseconds limit);

  // Ends the child (and whatever it started) at once and reaps it. Failures are ignored.
  void kill();

  // Everything the child wrote to its standard output, once it has ended. Output that a process it
  // left behind writes later is not waited for. A read error ends the text early.
  std::string read_output();

  struct State;

 private:
  explicit ChildProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quelm::platform
