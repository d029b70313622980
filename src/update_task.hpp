#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/result.hpp"
#include "updater/client.hpp"
#include "updater/install.hpp"

namespace quelm {

// What the start-up update check works with. The program fills it from the application handle;
// tests fill it with their own endpoint, folders and launch.
struct UpdateTaskContext {
  std::string current;  // the running version, normalised
  std::optional<std::filesystem::path> attempt_path;
  std::function<Result<updater::UpdateClient>()> open_client;
  updater::InstallEnvironment install_environment;
  std::function<void()> restart;
};

// The file that records the version whose installation was last attempted, or nothing when the
// per-user data folder is unknown.
std::optional<std::filesystem::path> attempt_file_path(
    const Result<std::filesystem::path>& local_data_dir);

// The attempt file's content, trimmed of Unicode white space; nothing when the file is absent,
// unreadable or not UTF-8.
std::optional<std::string> read_attempt(const std::filesystem::path& path);

// Once per start: forgets an attempt that took effect, asks for an update, refuses a version that
// was already tried and did not take effect (the anti-loop line), records any other offered
// version before downloading and installing it, and reports a failed installation in one line.
// Every other failure is silent.
void run_update_task(const UpdateTaskContext& context);

}  // namespace quelm
