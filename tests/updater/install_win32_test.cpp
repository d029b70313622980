// Installing on Windows through the system's own launch (ShellExecuteW "open"), with real
// installers that the build makes: an NSIS installer that records the command line it was started
// with, and a Windows Installer package that records the properties it was given. The
// environment's exit records the status instead of ending the test.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "cli_peers.hpp"
#include "platform/executable.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "updater/install.hpp"

namespace quelm::updater {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The test package's product code and the key it writes (tests/updater/fixtures/*.wxs).
constexpr std::string_view kPackageProductCode = "{6F0B3F8E-2B8C-4C43-9D0A-51A3C8E1F7B2}";
constexpr wchar_t kPackageKey[] = L"Software\\QUELM tests\\marker package";

Bytes built_installer(std::string_view name) {
  const fs::path path = platform::current_executable_path().value().parent_path() / name;
  const std::string bytes = testing::read_file(path);
  return Bytes(bytes.begin(), bytes.end());
}

UpdateOffer offer_with(std::vector<std::string> current_arguments) {
  UpdateOffer offer;
  offer.version = "1.0.3";
  offer.current_version = "1.0.2";
  offer.settings.app_name = "QUELM Voraridaru";
  offer.settings.install_mode = InstallMode::Passive;
  offer.settings.current_arguments = std::move(current_arguments);
  return offer;
}

struct Recorded {
  int clean_ups = 0;
  std::vector<int> exits;
};

// The system's environment (its launch above all), with the update directory made in `temporary`
// and an exit that records.
InstallEnvironment recording_system_environment(const fs::path& temporary, Recorded& recorded) {
  InstallEnvironment environment =
      system_install_environment([&recorded] { ++recorded.clean_ups; });
  environment.temporary_folder = temporary;
  environment.exit = [&recorded](int status) { recorded.exits.push_back(status); };
  return environment;
}

// Wine starts a new process slowly, and msiexec more slowly still: a minute at most.
template <typename Predicate>
bool eventually(Predicate done) {
  for (int i = 0; i < 600 && !done(); ++i) ::Sleep(100);
  return done();
}

// The one update directory that installing made in `temporary`.
fs::path update_directory(const fs::path& temporary) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(temporary)) {
    if (platform::path_to_utf8(entry.path().filename())
            .starts_with("QUELM Voraridaru-1.0.3-updater-")) {
      found.push_back(entry.path());
    }
  }
  EXPECT_EQ(found.size(), 1u);
  return found.empty() ? fs::path() : found.front();
}

std::optional<std::wstring> package_value(const wchar_t* name) {
  wchar_t value[512] = {};
  DWORD size = sizeof(value);
  if (::RegGetValueW(HKEY_CURRENT_USER, kPackageKey, name, RRF_RT_REG_SZ, nullptr, value, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(value);
}

void uninstall_test_package() {
  const std::string arguments[] = {"/x", std::string(kPackageProductCode), "/qn"};
  auto msiexec = platform::ChildProcess::start("msiexec.exe", arguments);
  ASSERT_TRUE(msiexec) << msiexec.error();
  auto waited = msiexec->wait_for(std::chrono::seconds(120));
  ASSERT_TRUE(waited) << waited.error();
  EXPECT_EQ(*waited, platform::ChildProcess::Wait::Exited);
  ::RegDeleteTreeW(HKEY_CURRENT_USER, kPackageKey);
}

TEST(InstallOnWindows, StartsTheNsisInstallerWithTheUpdateArguments) {
  testing::TemporaryFolder temporary;
  const fs::path markers = temporary.path() / "markers";
  fs::create_directory(markers);
  ASSERT_TRUE(::SetEnvironmentVariableW(L"QUELM_TEST_MARKER_FOLDER", markers.c_str()));

  Recorded recorded;
  auto installed =
      install(offer_with({"C:\\QUELM\\quelm-voraridaru.exe", "--minimized", "C:\\a b"}),
              built_installer("quelm-test-nsis-installer.exe"),
              recording_system_environment(temporary.path(), recorded));
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(recorded.clean_ups, 1);
  EXPECT_EQ(recorded.exits, std::vector<int>{0});

  const fs::path marker = markers / "marker.txt";
  ASSERT_TRUE(eventually([&] { return fs::exists(marker); })) << "the installer never ran";
  const fs::path installer =
      update_directory(temporary.path()) / "QUELM Voraridaru-1.0.3-installer.exe";
  // The program comes first, quoted by the shell since its name has spaces, then the parameters
  // exactly as given.
  EXPECT_EQ(testing::read_file(marker), "\"" + platform::path_to_utf8(installer) +
                                            "\" /P /R /UPDATE /ARGS --minimized \"C:\\a b\"");
}

TEST(InstallOnWindows, InstallsAWindowsInstallerPackageThroughMsiexec) {
  uninstall_test_package();
  testing::TemporaryFolder temporary;
  Recorded recorded;
  auto installed =
      install(offer_with({"C:\\QUELM\\quelm-voraridaru.exe", "--minimized", "--name=x"}),
              built_installer("quelm-test-package.msi"),
              recording_system_environment(temporary.path(), recorded));
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(recorded.clean_ups, 1);
  EXPECT_EQ(recorded.exits, std::vector<int>{0});

  ASSERT_TRUE(eventually([] { return package_value(L"LaunchAppArgs").has_value(); }))
      << "msiexec never installed the package";
  EXPECT_EQ(package_value(L"AutoLaunchApp"), L"True");
  // Arguments without spaces or quotes: Wine's msiexec does not read doubled quotes inside a
  // quoted property value as Windows' does, and their encoding is tested on its own.
  EXPECT_EQ(package_value(L"LaunchAppArgs"), L"--minimized --name=x");
  EXPECT_TRUE(
      fs::exists(update_directory(temporary.path()) / "QUELM Voraridaru-1.0.3-installer.msi"));
  uninstall_test_package();
}

TEST(InstallOnWindows, AnInstallerThatCannotStartStillEndsTheProcess) {
  testing::TemporaryFolder temporary;
  Recorded recorded;
  const std::string_view not_a_program = "MZ, but no program";
  auto installed = install(offer_with({"C:\\QUELM\\quelm-voraridaru.exe"}),
                           Bytes(not_a_program.begin(), not_a_program.end()),
                           recording_system_environment(temporary.path(), recorded));
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(recorded.clean_ups, 1);
  EXPECT_EQ(recorded.exits, std::vector<int>{0});
  EXPECT_EQ(testing::read_file(update_directory(temporary.path()) /
                               "QUELM Voraridaru-1.0.3-installer.exe"),
            not_a_program);
}

}  // namespace
}  // namespace quelm::updater
