#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/result.hpp"
#include "shell/app_handle.hpp"
#include "shell/builder.hpp"

namespace quelm {
namespace print_server {
class ServiceControl;
}

// Assembles the shell from the built-in context and runs it. Does not return: the process ends
// inside the event loop, or with status 101 on a fatal start-up error.
[[noreturn]] void run();

// The set-up hook: starts the print service on a detached thread of its own and the start-up
// update check as a detached task on the shared runtime, waits for neither, and succeeds.
Result<void> on_setup(shell::App& app);

// The start-up update check, run once per start on the shared runtime with its own copy of the
// application handle. Every failure stays inside it. Before it ends the process it lets the print
// service finish its jobs.
boost::asio::awaitable<void> update_on_start(
    shell::AppHandle app, std::shared_ptr<print_server::ServiceControl> print_service);

// The file that records the update last attempted: the per-user local data folder (under the
// application identifier) joined with "update_attempt.txt", or nothing when that folder is unknown.
std::optional<std::filesystem::path> attempt_file_path(const shell::AppHandle& app);

}  // namespace quelm
