#include "platform/process.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <utility>

#include "platform/os_error.hpp"
#include "platform/win32/spawn.hpp"
#include "platform/win32/wide.hpp"

namespace quelm::platform {

using win32::UniqueHandle;

unsigned long current_process_id() { return ::GetCurrentProcessId(); }

std::optional<std::string> environment_variable(std::string_view name) {
  const std::wstring wide_name = win32::widen(name);
  const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  value.resize(::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size));
  return win32::narrow(value);
}

void open_program(const std::filesystem::path& program, std::string_view parameters) {
  const std::wstring wide_parameters = win32::widen(parameters);
  ::ShellExecuteW(nullptr, L"open", program.c_str(), wide_parameters.c_str(), nullptr, SW_SHOW);
}

// The child runs in a job object of its own, so that ending it also ends whatever it started:
// PowerShell may leave helpers behind, and a time-out must not leave them running. Closing the
// job's last handle ends everything still in it.
struct ChildProcess::State {
  UniqueHandle job;
  UniqueHandle process;
  UniqueHandle output;
  UniqueHandle error;
  bool ended = false;
};

namespace {

struct Pipe {
  UniqueHandle read;
  UniqueHandle write;
};

Result<Pipe> make_pipe() {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  // Neither end is inheritable here; spawn() hands the child an inheritable copy of its end.
  if (!::CreatePipe(&read, &write, nullptr, 0)) return failure(last_os_error_text());
  return Pipe{UniqueHandle(read), UniqueHandle(write)};
}

}  // namespace

Result<ChildProcess> ChildProcess::start(std::string_view program,
                                         std::span<const std::string> arguments) {
  // An argument cannot carry a NUL: the command line would end there.
  for (const std::string& argument : arguments) {
    if (argument.find('\0') != std::string::npos)
      return failure(os_error_text(ERROR_BAD_ARGUMENTS));
  }
  if (program.find('\0') != std::string_view::npos) {
    return failure(os_error_text(ERROR_BAD_ARGUMENTS));
  }
  auto application = win32::find_on_path(win32::widen(program));
  if (!application) return failure(application.error());

  std::wstring command_line;
  win32::append_argument(command_line, *application);
  for (const std::string& argument : arguments) {
    win32::append_argument(command_line, win32::widen(argument));
  }

  auto output = make_pipe();
  if (!output) return failure(output.error());
  auto error = make_pipe();
  if (!error) return failure(error.error());

  auto state = std::make_unique<State>();
  state->job.reset(::CreateJobObjectW(nullptr, nullptr));
  if (!state->job.valid()) return failure(last_os_error_text());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(state->job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof(limits))) {
    return failure(last_os_error_text());
  }

  // Started suspended and put in the job before it runs, so that nothing it starts escapes.
  auto spawned = win32::spawn(win32::SpawnRequest{
      .application = std::move(*application),
      .command_line = std::move(command_line),
      .flags = CREATE_NO_WINDOW | CREATE_SUSPENDED,
      .standard_input = ::GetStdHandle(STD_INPUT_HANDLE),
      .standard_output = output->write.get(),
      .standard_error = error->write.get(),
  });
  if (!spawned) return failure(spawned.error());
  state->process = std::move(spawned->process);
  if (!::AssignProcessToJobObject(state->job.get(), state->process.get())) {
    const std::string text = last_os_error_text();
    ::TerminateProcess(state->process.get(), 1);
    ::WaitForSingleObject(state->process.get(), INFINITE);
    return failure(text);
  }
  ::ResumeThread(spawned->thread.get());

  // Only the child holds the write ends now, so the pipes end when it and its children do.
  state->output = std::move(output->read);
  state->error = std::move(error->read);
  return ChildProcess(std::move(state));
}

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;

ChildProcess::~ChildProcess() {
  if (!state_) return;
  kill();
}

Result<ChildProcess::Wait> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  State& state = *state_;
  if (state.ended) return Wait::Exited;
  // One wait, bounded below INFINITE (which is all ones) whatever the limit.
  const auto milliseconds = std::min<long long>(std::max<long long>(limit.count(), 0),
                                                static_cast<long long>(INFINITE - 1));
  switch (::WaitForSingleObject(state.process.get(), static_cast<DWORD>(milliseconds))) {
    case WAIT_OBJECT_0:
      state.ended = true;
      return Wait::Exited;
    case WAIT_TIMEOUT:
      return Wait::TimedOut;
    default:
      return failure(last_os_error_text());
  }
}

void ChildProcess::kill() {
  State& state = *state_;
  if (state.ended) return;
  ::TerminateJobObject(state.job.get(), 1);
  ::WaitForSingleObject(state.process.get(), INFINITE);
  state.ended = true;
}

std::string ChildProcess::read_output() {
  std::string text;
  UniqueHandle& output = state_->output;
  if (!output.valid()) return text;
  // Whatever the child wrote is in the pipe by now; a process it left behind may hold the pipe
  // open, so reading stops at the first empty moment instead of waiting for the end.
  char buffer[4096];
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(output.get(), nullptr, 0, nullptr, &available, nullptr) ||
        available == 0) {
      break;
    }
    DWORD got = 0;
    if (!::ReadFile(output.get(), buffer, std::min<DWORD>(available, sizeof(buffer)), &got,
                    nullptr) ||
        got == 0) {
      break;
    }
    text.append(buffer, got);
  }
  output.reset();
  return text;
}

}  // namespace quelm::platform
