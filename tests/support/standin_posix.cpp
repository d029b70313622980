#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "standin.hpp"

namespace quelm::testing {
namespace {

// A printf format that writes `bytes` exactly: every byte as an octal escape.
std::string printf_format(std::string_view bytes) {
  std::string format;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    format += '\\';
    format += static_cast<char>('0' + (byte >> 6));
    format += static_cast<char>('0' + ((byte >> 3) & 7));
    format += static_cast<char>('0' + (byte & 7));
  }
  return format;
}

void set_variable(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace

StandInPowerShell::StandInPowerShell() {
  char pattern[] = "/tmp/quelm-standin-XXXXXX";
  root_ = ::mkdtemp(pattern);
  bin_ = root_ / "bin";
  temporary_ = root_ / "tmp";
  std::filesystem::create_directories(bin_);
  std::filesystem::create_directories(temporary_);
  for (const char* name : {"PATH", "TMPDIR"}) {
    const char* value = std::getenv(name);
    saved_environment_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  const std::string path = saved_environment_[0].second.value_or("/usr/bin:/bin");
  ::setenv("PATH", (bin_.string() + ":" + path).c_str(), 1);
  ::setenv("TMPDIR", temporary_.c_str(), 1);
}

StandInPowerShell::~StandInPowerShell() {
  for (const auto& [name, value] : saved_environment_) set_variable(name.c_str(), value);
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

void StandInPowerShell::install(const StandInBehaviour& behaviour) {
  const std::filesystem::path script = bin_ / "powershell.exe";
  std::ofstream out(script);
  out << "#!/bin/sh\n"
      << "printf '%s\\0' \"$@\" > '" << (root_ / "args").string() << "'\n"
      << "echo call >> '" << (root_ / "calls").string() << "'\n"
      << "for f in \"$TMPDIR\"/quelm_raw_*.bin; do\n"
      << "  cp \"$f\" '" << (root_ / "received").string() << "'\n"
      << "  stat -c %a \"$f\" > '" << (root_ / "mode").string() << "'\n"
      << "done\n"
      << "printf '" << printf_format(behaviour.output) << "'\n"
      << "printf '" << printf_format(behaviour.error_output) << "' >&2\n";
  if (behaviour.hang) out << "sleep 60 & sleep 60\n";
  out << "exit " << behaviour.exit_code << "\n";
  out.close();
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
}

void StandInPowerShell::remove() { std::filesystem::remove(bin_ / "powershell.exe"); }

std::optional<std::string> StandInPowerShell::received_mode() const {
  std::string mode;
  std::ifstream(root_ / "mode") >> mode;
  return mode;
}

void set_environment_variable(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

int open_handle_count() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                        std::filesystem::directory_iterator()));
}

bool has_leftover_child() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) > 0;
}

}  // namespace quelm::testing
