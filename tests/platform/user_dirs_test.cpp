/*
 * Checks how the user's folders and the temporary folder follow from environment variables. Each
 * test sets the variables through scoped guards, asks for the folder while the guards live, and
 * gets the old environment back when they end. The environment belongs to the whole process, so
 * the lookups must read it afresh on each call.
 */
#include "platform/user_dirs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/files.hpp"

namespace quelm::platform {
namespace {

// Sets or clears an environment variable for the length of a test.
class ScopedVariable {
 public:
  // The old value is copied before the change, because setenv may invalidate the pointer from
  // getenv. The name is kept as a bare pointer and must outlive the guard, as a string literal
  // does.
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    // A variable that was set but empty comes back empty, and one that was unset is removed.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(UserDirs, FollowTheBaseDirectoryRules) {
  struct Case {
    std::optional<std::string> home;
    std::optional<std::string> data_home;
    std::string expected;
  };
  const Case cases[] = {
      {"/home/ana", std::nullopt, "/home/ana/.local/share"},
      {"/home/ana", "/srv/data", "/srv/data"},
      {"/home/ana", "", "/home/ana/.local/share"},
      {"/home/ana", "relative/data", "/home/ana/.local/share"},  // only absolute values count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data_home.value_or("(unset)"));
    // The guards live for one round of the loop, so no row sees the values of the row before.
    const ScopedVariable home("HOME", c.home);
    const ScopedVariable data_home("XDG_DATA_HOME", c.data_home);
    auto path = local_data_dir();
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_EQ(path->string(), c.expected);
  }
}

TEST(UserDirs, TheOtherFoldersFallBackUnderHome) {
  // One variable is unset and falls back to a folder under HOME; the other is absolute and is
  // taken as it stands.
  const ScopedVariable home("HOME", "/home/ana");
  const ScopedVariable config("XDG_CONFIG_HOME", std::nullopt);
  const ScopedVariable cache("XDG_CACHE_HOME", "/var/cache/ana");
  EXPECT_EQ(config_dir()->string(), "/home/ana/.config");
  EXPECT_EQ(cache_dir()->string(), "/var/cache/ana");
  EXPECT_EQ(home_dir()->string(), "/home/ana");
}

TEST(TemporaryDirectory, TakesOnlyAnAbsoluteTmpdir) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "/tmp"},
      {"", "/tmp"},
      {"/var/tmp/ana", "/var/tmp/ana"},
      // A relative value would change with the working directory.
      {"tmp", "/tmp"},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    const ScopedVariable temp("TMPDIR", value);
    EXPECT_EQ(temporary_directory().string(), expected);
  }
}

}  // namespace
}  // namespace quelm::platform
