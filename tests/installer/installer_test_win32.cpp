// The installer as the updater and a user run it: built from the real installer script around a
// stand-in program that records its arguments, installed into a folder of the test's own and
// removed again by its uninstaller.
#include <gtest/gtest.h>
#include <windows.h>
// windows.h first: shlobj.h relies on its types.
#include <shlobj.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "platform/win32/spawn.hpp"
#include "platform/win32/wide.hpp"

namespace {

namespace fs = std::filesystem;
using quelm::platform::win32::narrow;
using quelm::platform::win32::widen;

constexpr wchar_t kUninstallKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" QUELM_TEST_IDENTIFIER_W;
constexpr auto kLimit = std::chrono::seconds(120);

// Runs `program` with `parameters` appended to its quoted path, waits for it (bounded) and gives
// its exit status.
DWORD run(const fs::path& program, const std::wstring& parameters) {
  std::wstring command_line;
  quelm::platform::win32::append_argument(command_line, program.wstring());
  command_line += L" " + parameters;
  auto spawned = quelm::platform::win32::spawn(
      {.application = program.wstring(), .command_line = command_line});
  EXPECT_TRUE(spawned.has_value()) << (spawned ? "" : spawned.error());
  if (!spawned) return ~0u;
  ::ResumeThread(spawned->thread.get());
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kLimit).count();
  if (::WaitForSingleObject(spawned->process.get(), static_cast<DWORD>(limit)) != WAIT_OBJECT_0) {
    ::TerminateProcess(spawned->process.get(), 1);
    ADD_FAILURE() << narrow(command_line) << " did not end";
    return ~0u;
  }
  DWORD status = 0;
  ::GetExitCodeProcess(spawned->process.get(), &status);
  return status;
}

// Polls `condition` until it holds or the limit passes.
template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

std::optional<std::wstring> registry_text(const wchar_t* name) {
  wchar_t value[1024];
  DWORD size = sizeof(value);
  if (::RegGetValueW(HKEY_CURRENT_USER, kUninstallKey, name, RRF_RT_REG_SZ, nullptr, value,
                     &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(value);
}

bool uninstall_key_exists() {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kUninstallKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  ::RegCloseKey(key);
  return true;
}

fs::path start_menu_shortcut() {
  wchar_t* programs = nullptr;
  EXPECT_EQ(::SHGetKnownFolderPath(FOLDERID_Programs, 0, nullptr, &programs), S_OK);
  fs::path shortcut = fs::path(programs) / L"QUELM Voraridaru.lnk";
  ::CoTaskMemFree(programs);
  return shortcut;
}

class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::path(widen(::testing::TempDir())) /
              (L"quelm installer test " + std::to_wstring(::GetCurrentProcessId()));
    record_ = folder_.parent_path() / (folder_.filename().wstring() + L" record.json");
    fs::remove_all(folder_);
    fs::remove(record_);
    ::SetEnvironmentVariableW(L"QUELM_STANDIN_RECORD", record_.c_str());
    ::SetEnvironmentVariableW(L"QUELM_STANDIN_LINGER_MS", nullptr);
  }

  void TearDown() override {
    if (fs::exists(folder_ / "uninstall.exe")) {
      run(folder_ / "uninstall.exe", L"/S");
      eventually([&] { return !fs::exists(folder_); });
    }
    fs::remove(record_);
  }

  DWORD install(const std::wstring& switches) {
    return run(fs::path(widen(QUELM_TEST_SETUP)), switches + L" /D=" + folder_.wstring());
  }

  nlohmann::json recorded_arguments() {
    EXPECT_TRUE(eventually([&] { return fs::exists(record_); })) << "the program never started";
    std::ifstream in(record_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str(), nullptr, false);
  }

  fs::path folder_;
  fs::path record_;
};

TEST_F(Installer, InstallsForTheUserAndUninstallsWithoutTrace) {
  // Words that only start like a switch are not one: the program is not started.
  ASSERT_EQ(install(L"/S /RESTART /Rx /r"), 0u);
  for (const char* file :
       {"quelm-voraridaru.exe", "WebView2Loader.dll", "WebView2-LICENSE.txt", "uninstall.exe"}) {
    EXPECT_TRUE(fs::exists(folder_ / file)) << file;
  }
  EXPECT_EQ(registry_text(L"DisplayName"), L"QUELM Voraridaru");
  EXPECT_EQ(registry_text(L"DisplayVersion"), L"1.0.2");
  EXPECT_EQ(registry_text(L"Publisher"), L"QUELM");
  EXPECT_EQ(registry_text(L"InstallLocation"), folder_.wstring());
  EXPECT_EQ(registry_text(L"DisplayIcon"), (folder_ / "quelm-voraridaru.exe").wstring());
  DWORD size_kib = 0, length = sizeof(size_kib);
  EXPECT_EQ(::RegGetValueW(HKEY_CURRENT_USER, kUninstallKey, L"EstimatedSize", RRF_RT_REG_DWORD,
                           nullptr, &size_kib, &length),
            ERROR_SUCCESS);
  EXPECT_GT(size_kib, 0u);
  EXPECT_TRUE(fs::exists(start_menu_shortcut()));

  ASSERT_EQ(run(folder_ / "uninstall.exe", L"/S"), 0u);
  // The uninstaller runs on from a copy of itself in the temporary folder.
  EXPECT_TRUE(eventually([&] { return !fs::exists(folder_); }));
  EXPECT_TRUE(eventually([&] { return !uninstall_key_exists(); }));
  EXPECT_FALSE(fs::exists(start_menu_shortcut()));
  EXPECT_FALSE(fs::exists(record_)) << "started without /R";
}

TEST_F(Installer, StartsTheProgramWithItsArgumentsAsWritten) {
  // As the updater writes them: quoted where they hold a space, a tab or a slash, inner quotes
  // escaped; then the installer arguments a deployment adds, which are not the program's.
  // Unknown switches are ignored.
  ASSERT_EQ(
      install(
          LR"(/S /BOGUS /R /ARGS "a b" say\"hi\" ñandú "a/b" "C:\Program Files\x" "a /d=b" /X)"),
      0u);
  EXPECT_EQ(recorded_arguments(),
            nlohmann::json({"a b", "say\"hi\"", "ñandú", "a/b", "C:\\Program Files\\x", "a /d=b"}));
}

TEST_F(Installer, AnUpdateWaitsForTheRunningProgramAndKeepsTheShortcuts) {
  ASSERT_EQ(install(L"/S"), 0u);
  fs::remove(start_menu_shortcut());  // the user's choice, which an update keeps

  // The installed program runs for a while, then records that it ended.
  ::SetEnvironmentVariableW(L"QUELM_STANDIN_LINGER_MS", L"15000");
  std::wstring command_line;
  quelm::platform::win32::append_argument(command_line,
                                          (folder_ / "quelm-voraridaru.exe").wstring());
  auto running = quelm::platform::win32::spawn(
      {.application = (folder_ / "quelm-voraridaru.exe").wstring(), .command_line = command_line});
  ASSERT_TRUE(running.has_value()) << running.error();
  ::ResumeThread(running->thread.get());
  ::SetEnvironmentVariableW(L"QUELM_STANDIN_LINGER_MS", nullptr);

  ASSERT_EQ(run(fs::path(widen(QUELM_TEST_SETUP)), L"/S /UPDATE"), 0u);
  EXPECT_EQ(::WaitForSingleObject(running->process.get(), 0), WAIT_OBJECT_0)
      << "the update replaced the program while it ran";
  EXPECT_TRUE(fs::exists(record_));
  EXPECT_FALSE(fs::exists(start_menu_shortcut()));
  EXPECT_EQ(registry_text(L"InstallLocation"), folder_.wstring()) << "installed elsewhere";
  ::WaitForSingleObject(running->process.get(), 60000);
}

}  // namespace
