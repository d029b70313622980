#include "standin.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quelm::testing {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

StandInPowerShell::StandInPowerShell() {
  char pattern[] = "/tmp/quelm-standin-XXXXXX";
  root_ = ::mkdtemp(pattern);
  bin_ = root_ / "bin";
  temporary_ = root_ / "tmp";
  std::filesystem::create_directories(bin_);
  std::filesystem::create_directories(temporary_);
  saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  if (const char* tmpdir = std::getenv("TMPDIR")) {
    had_tmpdir_ = true;
    saved_tmpdir_ = tmpdir;
  }
  ::setenv("PATH", (bin_.string() + ":" + saved_path_).c_str(), 1);
  ::setenv("TMPDIR", temporary_.c_str(), 1);
}

StandInPowerShell::~StandInPowerShell() {
  ::setenv("PATH", saved_path_.c_str(), 1);
  if (had_tmpdir_) {
    ::setenv("TMPDIR", saved_tmpdir_.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

void StandInPowerShell::install(const std::string& behaviour) {
  const std::filesystem::path script = bin_ / "powershell.exe";
  std::ofstream out(script);
  out << "#!/bin/sh\n"
      << "printf '%s\\0' \"$@\" > '" << (root_ / "args").string() << "'\n"
      << "echo call >> '" << (root_ / "calls").string() << "'\n"
      << "for f in \"$TMPDIR\"/quelm_raw_*.bin; do\n"
      << "  cp \"$f\" '" << (root_ / "received").string() << "'\n"
      << "  stat -c %a \"$f\" > '" << (root_ / "mode").string() << "'\n"
      << "done\n"
      << behaviour << "\n";
  out.close();
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
}

void StandInPowerShell::remove() { std::filesystem::remove(bin_ / "powershell.exe"); }

std::vector<std::string> StandInPowerShell::arguments() const {
  std::vector<std::string> arguments;
  const std::string text = read_file(root_ / "args");
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    arguments.push_back(text.substr(start, end - start));
  }
  return arguments;
}

int StandInPowerShell::calls() const {
  const std::string text = read_file(root_ / "calls");
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

std::string StandInPowerShell::received_file() const { return read_file(root_ / "received"); }

std::string StandInPowerShell::received_mode() const {
  std::string mode = read_file(root_ / "mode");
  while (!mode.empty() && mode.back() == '\n') mode.pop_back();
  return mode;
}

std::vector<std::string> StandInPowerShell::leftovers() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(temporary_)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

int open_descriptor_count() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                        std::filesystem::directory_iterator()));
}

bool has_unreaped_child() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) > 0;
}

}  // namespace quelm::testing
