// What installing asks of a POSIX system: a private update directory, and a detached child
// started the way the desktop shell would start it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "cli_peers.hpp"
#include "platform/process.hpp"
#include "updater/install.hpp"

namespace quelm::updater {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;

TEST(PrepareInstallation, MakesTheUpdateDirectoryPrivateToTheUser) {
  TemporaryFolder temporary;
  const std::string_view package = "MZ this is an installer";
  auto launch = prepare_installation(
      InstallInput{.app_name = "QUELM Voraridaru",
                   .version = "1.0.3",
                   .mode = InstallMode::Passive,
                   .installer_args = {},
                   .current_arguments = {}},
      std::span(reinterpret_cast<const std::uint8_t*>(package.data()), package.size()),
      temporary.path(), std::nullopt);
  ASSERT_TRUE(launch.has_value()) << launch.error();
  // Declared with `struct` because `stat` is also the name of the function called below.
  struct stat status {};
  ASSERT_EQ(::stat(launch->program.parent_path().c_str(), &status), 0);
  // The mask leaves out the file type bits. 0700 gives group and others no access, so other
  // ordinary users cannot exchange the installer before it is started.
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST(OpenProgram, StartsARealChildWithTheParametersSplitAtSpaces) {
  TemporaryFolder temporary;
  const fs::path script = temporary.path() / "installer.sh";
  const fs::path record = temporary.path() / "arguments";
  // The script writes to a `.tmp` file and then renames it, so the loop below cannot see `record`
  // before its content is complete. The unnamed stream closes at the end of this statement; a
  // script still open for writing could fail to start.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record.string()
                        << ".tmp'\nmv '" << record.string() << ".tmp' '" << record.string()
                        << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  platform::open_program(script, "/P /R /UPDATE /ARGS --flag");
  // The child is detached and cannot be waited for, so its record is polled: 500 rounds of 10 ms,
  // about 5 seconds at most.
  for (int i = 0; i < 500 && !fs::exists(record); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(record);
  // One line for each argument shows that the parameter string was split at its spaces and not
  // passed as one piece.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            "/P\n/R\n/UPDATE\n/ARGS\n--flag\n");
}

}  // namespace
}  // namespace quelm::updater
