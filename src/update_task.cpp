/*
 * Runs one update attempt from check to restart, with a small file as its memory between starts.
 * The offered version is written there before installation, so the next start can tell whether it
 * took effect: the file then names either the running version or one that did not apply. Print
 * jobs are waited for as late as possible, through a hook placed in the installer's environment.
 */
#include "update_task.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "platform/diagnostics.hpp"
#include "text/unicode.hpp"

namespace quelm {
namespace {

namespace fs = std::filesystem;

// Failures are ignored: an attempt that cannot be recorded only leaves the loop guard off.
void record_attempt(const fs::path& path, const std::string& version) {
  std::error_code ignored;
  fs::create_directories(path.parent_path(), ignored);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << version;
}

}  // namespace

std::optional<fs::path> attempt_file_path(const Result<fs::path>& local_data_dir) {
  if (!local_data_dir) return std::nullopt;
  return *local_data_dir / "update_attempt.txt";
}

std::optional<std::string> read_attempt(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  const std::string text = content.str();
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return std::string(text::trim_white_space(text));
}

void run_update_task(const UpdateTaskContext& context) {
  const auto& attempt_path = context.attempt_path;
  // With 1.3.0 recorded, a start as 1.3.0 erases the record, while a start as 1.2.0 keeps it and
  // refuses 1.3.0 below. An unreadable file compares unequal to any version.
  if (attempt_path && read_attempt(*attempt_path) == context.current) {
    std::error_code ignored;
    fs::remove(*attempt_path, ignored);
  }

  auto client = context.open_client();
  if (!client) return;
  auto checked = client->check();
  if (!checked || !*checked) return;
  // Refers into `checked`, which must therefore outlive the installation.
  const updater::UpdateOffer& offer = **checked;
  const std::string offered = offer.version;

  if (attempt_path) {
    if (read_attempt(*attempt_path) == offered) {
      platform::write_diagnostic_line(
          fmt::format("[updater] {} ya se intentó y no aplicó; se omite (anti-loop)", offered));
      return;
    }
    record_attempt(*attempt_path, offered);
  }

  // Only once the installer is verified and on disk, right before the process ends: a download
  // that fails must not leave the print service turning jobs away.
  bool print_jobs_finished = false;
  const auto finish_print_jobs = [&] {
    if (print_jobs_finished || !context.finish_print_jobs) return;
    // Set before waiting, so that the jobs are waited for once at most, even when the limit runs
    // out.
    print_jobs_finished = true;
    const auto limit = context.print_jobs_limit;
    if (!context.finish_print_jobs(limit)) {
      platform::write_diagnostic_line(fmt::format(
          "[updater] la impresión en curso no terminó en {} s; se sigue con la actualización",
          std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    }
  };
  updater::InstallEnvironment environment = context.install_environment;
  // The capture copies the earlier clean_up before the assignment replaces it; reading the member
  // inside the lambda would make it call itself.
  environment.clean_up = [&finish_print_jobs, clean_up = environment.clean_up] {
    finish_print_jobs();
    if (clean_up) clean_up();
  };

  auto installed = updater::download_and_install(
      offer, [](std::size_t, std::optional<std::uint64_t>) {}, [] {}, environment);
  if (!installed) {
    platform::write_diagnostic_line(
        fmt::format("[updater] fallo instalando {}: {}", offered, installed.error()));
    return;
  }
  // Covers an installation that returned without running clean_up; otherwise the flag makes this
  // do nothing.
  finish_print_jobs();
  context.restart();
}

}  // namespace quelm
