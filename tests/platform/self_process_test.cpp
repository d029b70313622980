#include "platform/self_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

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
  // A descriptor without close-on-exec, as a listening socket of a library might be.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  ::setenv(kMarkerVariable, marker.c_str(), 1);
  ::setenv(kDescriptorVariable, std::to_string(leaked).c_str(), 1);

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

TEST(SelfProcess, CurrentArgumentsStartWithTheExecutable) {
  auto arguments = current_arguments();
  ASSERT_TRUE(arguments.has_value());
  ASSERT_FALSE(arguments->empty());
  EXPECT_NE(arguments->front().find("quelm_platform_start_tests"), std::string::npos);
}

// Inside the copy that the test starts: records the copy's arguments and whether the descriptor
// the parent left open reached it, instead of running the tests.
int record_relaunch(const char* marker) {
  const int descriptor = std::atoi(std::getenv(kDescriptorVariable));
  auto arguments = current_arguments();
  if (!arguments) return 1;
  std::ofstream out(std::string(marker) + ".part");
  for (const std::string& argument : *arguments) out << argument << '\n';
  out << (::fcntl(descriptor, F_GETFD) == -1 ? "closed" : "open") << '\n';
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
