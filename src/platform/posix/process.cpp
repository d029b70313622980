#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/os_error.hpp"

extern char** environ;

namespace quelm::platform {
namespace {

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

}  // namespace

struct ChildProcess::State {
  pid_t pid = -1;
  int process_handle = -1;  // pidfd
  int output = -1;
  int error = -1;
  bool reaped = false;

  void close_pipes() {
    if (output >= 0) ::close(output);
    if (error >= 0) ::close(error);
    output = error = -1;
  }
};

unsigned long current_process_id() { return static_cast<unsigned long>(::getpid()); }

std::optional<std::string> environment_variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void open_program(const std::filesystem::path& program, std::string_view parameters) {
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start <= parameters.size()) {
    std::size_t end = parameters.find(' ', start);
    if (end == std::string_view::npos) end = parameters.size();
    if (end > start) arguments.emplace_back(parameters.substr(start, end - start));
    start = end + 1;
  }
  const std::string program_text = program.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program_text.c_str()));
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  // The installer outlives this process: it must not hold the print service's listening socket,
  // or any other descriptor of ours, while the new version starts.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  ::posix_spawnp(&pid, program_text.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
}

Result<ChildProcess> ChildProcess::start(std::string_view program,
                                         std::span<const std::string> arguments) {
  // An argument cannot carry a NUL through exec: it would arrive cut short.
  for (const std::string& argument : arguments) {
    if (argument.find('\0') != std::string::npos) return failure(os_error_text(EINVAL));
  }
  if (program.find('\0') != std::string_view::npos) return failure(os_error_text(EINVAL));

  Pipe output;
  Pipe error;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return failure(last_os_error_text());
  output.read = ends[0];
  output.write = ends[1];
  if (::pipe2(ends, O_CLOEXEC) != 0) return failure(last_os_error_text());
  error.read = ends[0];
  error.write = ends[1];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, error.write, STDERR_FILENO);
  // Only the three standard streams pass to the child. Libraries open descriptors without
  // close-on-exec (the HTTP server's sockets among them), and a child holding the listening socket
  // would keep port 3001 taken after this process ends.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group, so that a time-out ends whatever the child started as well.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);

  const std::string program_text(program);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program_text.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int code =
      ::posix_spawnp(&pid, program_text.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (code != 0) return failure(os_error_text(code));

  auto state = std::make_unique<State>();
  state->pid = pid;
  state->output = std::exchange(output.read, -1);
  state->error = std::exchange(error.read, -1);
  state->process_handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return ChildProcess(std::move(state));
}

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;

ChildProcess::~ChildProcess() {
  if (!state_) return;
  kill();
  state_->close_pipes();
  if (state_->process_handle >= 0) ::close(state_->process_handle);
}

Result<ChildProcess::Wait> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  State& state = *state_;
  if (state.reaped) return Wait::Exited;
  if (state.process_handle < 0) return failure(os_error_text(ENOSYS));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd wanted{.fd = state.process_handle, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&wanted, 1, static_cast<int>(std::max<long>(left.count(), 0)));
    if (ready == 0) return Wait::TimedOut;
    if (ready < 0) {
      if (errno == EINTR) continue;  // a signal is not the end of the wait
      return failure(last_os_error_text());
    }
    int status = 0;
    if (::waitpid(state.pid, &status, 0) < 0) return failure(last_os_error_text());
    state.reaped = true;
    return Wait::Exited;
  }
}

void ChildProcess::kill() {
  State& state = *state_;
  if (state.pid <= 0 || state.reaped) return;
  ::kill(-state.pid, SIGKILL);
  ::kill(state.pid, SIGKILL);
  int status = 0;
  while (::waitpid(state.pid, &status, 0) < 0 && errno == EINTR) {
  }
  state.reaped = true;
}

std::string ChildProcess::read_output() {
  std::string text;
  int& output = state_->output;
  if (output < 0) return text;
  // Whatever the child wrote is in the pipe by now; a process it left behind may hold the pipe
  // open, so reading stops at the first empty moment instead of waiting for the end.
  const int flags = ::fcntl(output, F_GETFL);
  ::fcntl(output, F_SETFL, flags | O_NONBLOCK);
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(output, buffer, sizeof(buffer));
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(output);
  output = -1;
  return text;
}

}  // namespace quelm::platform
