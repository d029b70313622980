#include "app.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <optional>

#include "config/app_config.hpp"
#include "platform/diagnostics.hpp"
#include "platform/fatal.hpp"
#include "platform/self_process.hpp"
#include "platform/threads.hpp"
#include "print_server/service.hpp"
#include "shell/page_permissions.hpp"
#include "shell/runtime.hpp"
#include "update_task.hpp"
#include "updater/client.hpp"
#include "updater/settings.hpp"

namespace quelm {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// The process plugin: ends or restarts the process on a page's request. No page is granted these
// commands; they exist so that a grant, were one ever made, would have something to run.
shell::Plugin process_plugin() {
  return shell::Plugin{
      .name = "process",
      .commands = {"exit", "restart"},
      .handle_command = [](std::string_view command, const nlohmann::json& args,
                           const shell::AppHandle& app) -> Result<nlohmann::json> {
        if (command == "restart") app.restart();
        const auto code = args.find("code");
        if (code == args.end() || !code->is_number_integer()) {
          return failure("invalid args `code` for command `exit`: expected an integer");
        }
        app.request_exit(code->get<int>());
        return nlohmann::json(nullptr);
      },
      .initialise = nullptr,
  };
}

// The updater plugin: decodes its configuration section when the shell initialises it, so that a
// section that cannot be used stops start-up. Its page commands are granted to no page.
shell::Plugin updater_plugin() {
  return shell::Plugin{
      .name = "updater",
      .commands = {"check", "download", "install", "download_and_install"},
      .handle_command = [](std::string_view command, const nlohmann::json&,
                           const shell::AppHandle&) -> Result<nlohmann::json> {
        return failure(fmt::format("the updater's `{}` is run by the program itself", command));
      },
      .initialise = [](const nlohmann::ordered_json& section) -> Result<void> {
        auto settings = updater::decode_updater_settings(section);
        if (!settings) return failure(settings.error());
        return {};
      },
  };
}

Result<shell::AppContext> build_context() {
  auto config = config::build_app_config();
  if (!config) return failure(config.error());
  return shell::AppContext{.config = std::move(*config),
                           .permissions = shell::build_page_permission_set(),
                           .assets = shell::embedded_assets(),
                           .window_icon = shell::embedded_window_icon()};
}

}  // namespace

void run() {
  shell::Builder builder;
  builder.plugin(process_plugin()).plugin(updater_plugin()).setup(on_setup);

  std::optional<shell::AppContext> context;
  auto joined = platform::run_on_new_thread("build-context", kContextStackBytes, [&context] {
    auto built = build_context();
    if (!built) {
      platform::report_fatal_error(built.error());
      return;
    }
    context.emplace(std::move(*built));
  });
  if (!joined) {
    platform::fatal_error(
        fmt::format("unable to create thread with 8MiB stack: {}", joined.error()));
  }
  if (!context) {
    platform::write_diagnostic_line("the generated context failed while it was being created");
    platform::exit_process(platform::kFatalExitStatus);
  }

  auto app = builder.build(std::move(*context));
  if (!app)
    platform::fatal_error(fmt::format("error while running the application: {}", app.error()));
  app->run();
}

Result<void> on_setup(shell::App& app) {
  // Shared by the print service's thread and the update task, which ends the process for an
  // installer only once the service's jobs are done.
  auto print_service = std::make_shared<print_server::ServiceControl>();
  if (auto started =
          platform::spawn_detached_thread([print_service] { print_server::serve(*print_service); });
      !started) {
    platform::fatal_error(fmt::format("failed to spawn thread: {}", started.error()));
  }
  shell::AppHandle handle = app.handle();
  boost::asio::co_spawn(shell::shared_runtime(),
                        update_on_start(std::move(handle), std::move(print_service)),
                        boost::asio::detached);
  return {};
}

std::optional<std::filesystem::path> attempt_file_path(const shell::AppHandle& app) {
  return quelm::attempt_file_path(app.local_data_dir());
}

boost::asio::awaitable<void> update_on_start(
    shell::AppHandle app, std::shared_ptr<print_server::ServiceControl> print_service) {
  // The update operations block while they wait for the network; this runs on a worker of the
  // shared runtime, so nothing else waits with them.
  const UpdateTaskContext context{
      .current = semver::to_string(app.config().parsed_version),
      .attempt_path = attempt_file_path(app),
      .open_client = [&app] { return updater::UpdateClient::open(app.config(), app.arguments()); },
      .install_environment =
          updater::system_install_environment([app] { app.cleanup_before_exit(); }),
      .restart = [&app] { app.restart(); },
      .finish_print_jobs =
          [&print_service](std::chrono::milliseconds limit) { return print_service->drain(limit); },
  };
  run_update_task(context);
  co_return;
}

}  // namespace quelm
