// The Windows platform layer under Wine: threads, folders, files, error texts and the relaunch.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/self_process.hpp"
#include "platform/threads.hpp"
#include "platform/user_dirs.hpp"

namespace quelm::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binary mode keeps "\r\n" as two bytes, so a comparison with the bytes written is exact. A file
// that cannot be opened reads as an empty string, not as an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A folder of the test's own whose name needs more than the ANSI code page.
class UnicodeFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and the test's name keep two runs, or two tests of one run, out of each
    // other's folder. The name comes from the running test, so this has to happen in SetUp or
    // later.
    folder_ = fs::temp_directory_path() /
              path_from_utf8("quelm-ñandú-" + std::to_string(current_process_id()) + "-" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder_);
  }
  void TearDown() override {
    // With an error code the removal reports trouble there instead of throwing, so a leftover
    // folder does not fail the test.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  fs::path folder_;
};

TEST(Threads, NamesTheThreadAndReservesItsStack) {
  std::string name;
  ULONG_PTR low = 0;
  ULONG_PTR high = 0;
  // Starts as true, so a body that did not run fails the check below. The body writes these locals
  // by reference, and they are read as soon as the call returns.
  bool on_main = true;
  auto ran = run_on_new_thread("build-context", 8 * 1024 * 1024, [&] {
    name = current_thread_name();
    on_main = is_main_thread();
    ::GetCurrentThreadStackLimits(&low, &high);
  });
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(name, "build-context");
  EXPECT_FALSE(on_main);
  // The limits span the reserved address range, not just the part in use. The bound is "at least"
  // because the system may round a reservation up.
  EXPECT_GE(high - low, 8u * 1024 * 1024);
  EXPECT_TRUE(is_main_thread());
  EXPECT_EQ(current_thread_name(), "main");
}

TEST(Threads, ADetachedThreadRunsOnItsOwn) {
  // Atomic because nothing joins the thread: the flag is the one thing the two threads share.
  std::atomic<bool> ran = false;
  ASSERT_TRUE(spawn_detached_thread([&] { ran = true; }).has_value());
  for (int i = 0; i < 1000 && !ran; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ran);
}

TEST(OsError, IsTheSystemsOneLineTextWithTheCode) {
  for (const int code : {2, 5, 10061}) {
    SCOPED_TRACE(code);
    const std::string text = os_error_text(code);
    EXPECT_TRUE(text.ends_with(" (os error " + std::to_string(code) + ")")) << text;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    // The fixed part is 12 characters, so the text must be longer than 14. With code 2 the suffix
    // takes 13, which leaves at least two characters for the message.
    EXPECT_GT(text.size(), std::string(" (os error )").size() + 2);
  }
}

TEST(UserDirs, LocalDataIsTheUsersLocalAppData) {
  auto local = local_data_dir();
  ASSERT_TRUE(local.has_value()) << local.error();
  EXPECT_TRUE(local->is_absolute());
  EXPECT_TRUE(path_to_utf8(*local).ends_with("AppData\\Local")) << path_to_utf8(*local);
  EXPECT_TRUE(fs::is_directory(*local));
}

TEST_F(UnicodeFolder, TheTemporaryFolderFollowsTmpWithItsName) {
  // Kept as an optional, so that a variable that was unset is removed again afterwards and not
  // left empty.
  const auto saved = environment_variable("TMP");
  ::SetEnvironmentVariableW(L"TMP", folder_.c_str());
  // Looked up while TMP points at the folder. The old value is put back before the checks, so a
  // failed one leaves the environment as it was.
  const fs::path found = temporary_directory();
  ::SetEnvironmentVariableW(L"TMP", saved ? path_from_utf8(*saved).c_str() : nullptr);
  EXPECT_EQ(found, folder_);
  EXPECT_EQ(environment_variable("TMP"), saved);
}

TEST_F(UnicodeFolder, WritesAPrivateFileAndReplacesAnOlderOne) {
  const fs::path file = folder_ / path_from_utf8("quelm_raw_ñ.bin");
  // Sixteen characters against the five bytes written next: a file that was overwritten but not
  // cut would show its old tail. The temporary stream closes at the end of the statement.
  std::ofstream(file) << "older and longer";
  // A zero would end a C string early, and "\r\n" would change under text translation.
  const std::vector<std::uint8_t> bytes = {0, 1, 0xff, '\r', '\n'};
  ASSERT_TRUE(write_private_file(file, bytes).has_value());
  EXPECT_EQ(read_file(file), std::string(bytes.begin(), bytes.end()));
  // The parent folder does not exist, and the call reports that instead of creating it.
  EXPECT_FALSE(write_private_file(folder_ / "missing" / "x.bin", bytes).has_value());
  ASSERT_TRUE(create_private_directory(folder_ / "sub").has_value());
  // An existing folder is an error here, unlike with create_directories.
  EXPECT_FALSE(create_private_directory(folder_ / "sub").has_value());
}

TEST_F(UnicodeFolder, RelaunchesWithTheArgumentsAndOnlyTheStandardStreams) {
  auto own = current_arguments();
  ASSERT_TRUE(own.has_value());
  ASSERT_FALSE(own->empty());
  // An inheritable handle that nobody else may open while it exists: if the copy inherited it,
  // the file would stay locked after this process closes its own.
  const fs::path locked = folder_ / "locked";
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE lock = ::CreateFileW(locked.c_str(), GENERIC_WRITE, 0, &inheritable, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  ::SetEnvironmentVariableW(L"QUELM_TEST_RELAUNCH_RECORD", folder_.c_str());

  // Windows passes a process one command line, so each argument must survive being joined and
  // split again: spaces, quotes, a backslash at the end, and an empty argument in last place.
  const std::vector<std::string> arguments = {own->front(), "--record",      "two words", "ñandú",
                                              "say \"hi\"", "back\\slash\\", ""};
  // The variable and the lock must both be in place here, because a process receives its
  // environment and inherited handles when it is created.
  auto started = start_current_executable(arguments);
  ::SetEnvironmentVariableW(L"QUELM_TEST_RELAUNCH_RECORD", nullptr);
  ::CloseHandle(lock);
  // Written after the lock is closed, or the copy could mistake this process's own handle for an
  // inherited one. It also comes before the assertion.
  std::ofstream(folder_ / "go").put('x');
  ASSERT_TRUE(started.has_value()) << started.error();

  const fs::path record = folder_ / "record";
  // Waits for "done" and not for the record, which exists before it is complete. The limit is 6000
  // waits of 10 ms, about a minute.
  for (int i = 0; i < 6000 && !fs::exists(folder_ / "done"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(folder_ / "done")) << "the relaunched copy left no record";
  std::vector<std::string> lines;
  std::stringstream text(read_file(record));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  // The copy leaves out its first argument, so six arguments and the verdict make seven lines. The
  // empty argument counts as an empty line.
  std::vector<std::string> expected(arguments.begin() + 1, arguments.end());
  expected.push_back("not inherited");
  EXPECT_EQ(lines, expected);
}

}  // namespace

// The relaunched copy: records its arguments and whether the locked file is free once the
// original has let go of it, then ends.
int run_as_relaunched_copy(const fs::path& folder) {
  // If "go" does not appear within about a minute, the copy carries on and still ends.
  for (int i = 0; i < 6000 && !fs::exists(folder / "go"); ++i) std::this_thread::sleep_for(10ms);
  auto arguments = current_arguments();
  std::ofstream record(folder / "record", std::ios::binary);
  for (std::size_t i = 1; arguments && i < arguments->size(); ++i)
    record << (*arguments)[i] << "\n";
  // Sharing mode 0 makes this fail while another handle to the file is open, including one this
  // process inherited.
  const HANDLE file = ::CreateFileW((folder / "locked").c_str(), GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  record << (file != INVALID_HANDLE_VALUE ? "not inherited" : "inherited") << "\n";
  if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
  // Closed before "done" appears, so that the original reads a complete record.
  record.close();
  std::ofstream(folder / "done").put('x');
  return 0;
}

}  // namespace quelm::platform

int main(int argc, char** argv) {
  // Checked before the test framework starts: otherwise the copy would run the tests and relaunch
  // itself again.
  if (auto folder = quelm::platform::environment_variable("QUELM_TEST_RELAUNCH_RECORD")) {
    return quelm::platform::run_as_relaunched_copy(quelm::platform::path_from_utf8(*folder));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
