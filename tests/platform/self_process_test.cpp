#include "platform/self_process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/process.hpp"

namespace quelm::platform {
namespace {

constexpr char kMarkerVariable[] = "QUELM_TEST_RELAUNCH_MARKER";
constexpr char kDescriptorVariable[] = "QUELM_TEST_RELAUNCH_DESCRIPTOR";

TEST(SelfProcess, StartsTheExecutableAgainWithTheGivenArgumentsAndOnlyTheStandardStreams) {
  auto own = current_arguments();
  ASSERT_TRUE(own.has_value());
  ASSERT_FALSE(own->empty());

  const auto folder =
      std::filesystem::temp_directory_path() / ("quelm-relaunch-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto marker = folder / "marker";
  // A descriptor without close-on-exec, as a listening socket of a library might be. The copy
  // is told its number and the file's identity: the number alone may be reused by the copy.
  const auto leaked_file = folder / "leaked";
  std::ofstream(leaked_file).put('x');
  const int leaked = ::open(leaked_file.c_str(), O_RDONLY);
  ASSERT_GE(leaked, 3);
  struct stat identity {};
  ASSERT_EQ(::fstat(leaked, &identity), 0);
  ::setenv(kMarkerVariable, marker.c_str(), 1);
  ::setenv(kDescriptorVariable,
           fmt::format("{} {} {}", leaked, identity.st_dev, identity.st_ino).c_str(), 1);

  // A space in an argument must survive as it is.
  const std::vector<std::string> arguments = {own->front(), "--record", "two words"};
  auto started = start_current_executable(arguments);
  ::unsetenv(kMarkerVariable);
  ::unsetenv(kDescriptorVariable);
  ::close(leaked);
  ASSERT_TRUE(started.has_value()) << started.error();

  for (int i = 0; i < 1000 && !std::filesystem::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(marker)) << "the relaunched copy left no record";
  std::ifstream in(marker);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::vector<std::string> expected = arguments;
  expected.push_back("closed");
  EXPECT_EQ(lines, expected);
  // Reap the copy if it was ours to reap; it may already have been.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  std::filesystem::remove_all(folder);
}

TEST(ChildProcess, InheritsOnlyItsStandardStreams) {
  // A descriptor without close-on-exec, as the HTTP server's sockets are.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  const std::vector<std::string> arguments = {
      "-c", fmt::format("test -e /proc/self/fd/{} && echo open || echo closed", leaked)};
  auto child = ChildProcess::start("sh", arguments);
  ASSERT_TRUE(child.has_value()) << child.error();
  auto waited = child->wait_for(std::chrono::seconds(30));
  ::close(leaked);
  ASSERT_TRUE(waited.has_value());
  EXPECT_EQ(*waited, ChildProcess::Wait::Exited);
  EXPECT_EQ(child->read_output(), "closed\n");
}

TEST(SelfProcess, CurrentArgumentsStartWithTheExecutable) {
  auto arguments = current_arguments();
  ASSERT_TRUE(arguments.has_value());
  ASSERT_FALSE(arguments->empty());
  EXPECT_NE(arguments->front().find("quelm_platform_start_tests"), std::string::npos);
}

// Inside the copy that the test starts: records the copy's arguments and whether the descriptor
// the parent left open reached it, instead of running the tests.
int record_relaunch(const char* marker) {
  int descriptor = -1;
  unsigned long long device = 0, inode = 0;
  if (std::sscanf(std::getenv(kDescriptorVariable), "%d %llu %llu", &descriptor, &device, &inode) !=
      3) {
    return 1;
  }
  struct stat identity {};
  const bool inherited =
      ::fstat(descriptor, &identity) == 0 && identity.st_dev == device && identity.st_ino == inode;
  auto arguments = current_arguments();
  if (!arguments) return 1;
  std::ofstream out(std::string(marker) + ".part");
  for (const std::string& argument : *arguments) out << argument << '\n';
  out << (inherited ? "open" : "closed") << '\n';
  out.close();
  std::filesystem::rename(std::string(marker) + ".part", marker);
  return 0;
}

}  // namespace
}  // namespace quelm::platform

int main(int argc, char** argv) {
  if (const char* marker = std::getenv(quelm::platform::kMarkerVariable)) {
    return quelm::platform::record_relaunch(marker);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
