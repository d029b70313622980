#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/result.hpp"
#include "updater/client.hpp"
#include "updater/install.hpp"

namespace quelm {

// How long an update waits for the print jobs it found before it ends the process anyway.
inline constexpr std::chrono::milliseconds kPrintJobsLimit = std::chrono::seconds(60);

// What the start-up update check works with. The program fills it from the application handle;
// tests fill it with their own endpoint, folders and launch.
struct UpdateTaskContext {
  std::string current;  // the running version, normalised
  std::optional<std::filesystem::path> attempt_path;
  std::function<Result<updater::UpdateClient>()> open_client;
  updater::InstallEnvironment install_environment;
  std::function<void()> restart;
  // Stops the print service taking jobs and waits, at most `limit`, for the jobs it has: true
  // when they all finished. Called before the process ends for an installer or a restart, so that
  // no receipt is cut off half-printed. Absent: nothing to wait for.
  std::function<bool(std::chrono::milliseconds limit)> finish_print_jobs;
  std::chrono::milliseconds print_jobs_limit = kPrintJobsLimit;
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
// Before the process ends for the installer or a restart it lets the print jobs finish (and says
// so when they did not within the limit). Every other failure is silent.
void run_update_task(const UpdateTaskContext& context);

}  // namespace quelm
