#include "standin.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/files.hpp"

// What the stand-in recorded, read the same way on every system.
namespace quelm::testing {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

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

std::vector<std::string> StandInPowerShell::leftovers() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(temporary_)) {
    names.push_back(platform::path_to_utf8(entry.path().filename()));
  }
  return names;
}

}  // namespace quelm::testing
