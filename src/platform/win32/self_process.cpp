#include "platform/self_process.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "platform/executable.hpp"
#include "platform/os_error.hpp"
#include "platform/win32/spawn.hpp"
#include "platform/win32/wide.hpp"

namespace quelm::platform {

Result<std::vector<std::string>> current_arguments() {
  int count = 0;
  wchar_t** list = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (list == nullptr) return failure(last_os_error_text());
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) arguments.push_back(win32::narrow(list[i]));
  ::LocalFree(list);
  return arguments;
}

Result<void> start_current_executable(const std::vector<std::string>& arguments) {
  auto executable = current_executable_path();
  if (!executable) return failure(executable.error());
  std::wstring command_line;
  win32::append_argument(command_line, executable->native());
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    win32::append_argument(command_line, win32::widen(arguments[i]));
  }
  // Only the standard streams pass to the new instance: a socket still open here (the print
  // service's listener above all) must not outlive this process in the new one.
  auto spawned = win32::spawn(win32::SpawnRequest{
      .application = executable->native(),
      .command_line = std::move(command_line),
      .flags = 0,
      .standard_input = ::GetStdHandle(STD_INPUT_HANDLE),
      .standard_output = ::GetStdHandle(STD_OUTPUT_HANDLE),
      .standard_error = ::GetStdHandle(STD_ERROR_HANDLE),
  });
  if (!spawned) return failure(spawned.error());
  return {};
}

void exit_process(int status) {
  // Not ExitProcess: it runs the libraries' detach routines after stopping the other threads,
  // and one of those may have held a lock they need. Nothing of ours needs to run at exit.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  ::ExitProcess(static_cast<UINT>(status));
}

void park_thread_forever() {
  for (;;) ::Sleep(INFINITE);
}

}  // namespace quelm::platform
