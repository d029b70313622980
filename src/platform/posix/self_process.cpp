#include "platform/self_process.hpp"

#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/os_error.hpp"

extern char** environ;

namespace quelm::platform {

Result<std::vector<std::string>> current_arguments() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  if (!file) return failure(last_os_error_text());
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  std::vector<std::string> arguments;
  std::string::size_type begin = 0;
  while (begin < text.size()) {
    const auto end = text.find('\0', begin);
    arguments.push_back(text.substr(begin, end - begin));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return arguments;
}

Result<void> start_current_executable(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int code = ::posix_spawn_file_actions_init(&actions); code != 0) {
    return failure(os_error_text(code));
  }
  // Only the standard streams pass to the new instance. Anything else still open here (the print
  // service's listening socket above all) would otherwise outlive this process in the new one
  // and keep its own service from listening.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t child = 0;
  const int code = ::posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (code != 0) return failure(os_error_text(code));
  return {};
}

void exit_process(int status) { std::_Exit(status); }

void park_thread_forever() {
  for (;;) ::pause();
}

}  // namespace quelm::platform
