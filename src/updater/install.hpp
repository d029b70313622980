#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "updater/client.hpp"
#include "updater/settings.hpp"

namespace quelm::updater {

enum class PackageType { Zip, Nsis, Msi };

// The package type from its first bytes: a ZIP archive, an NSIS installer ("MZ") or a Windows
// Installer package; anything else is "invalid updater binary format".
Result<PackageType> package_type(std::span<const std::uint8_t> package);

// One of the program's own arguments, encoded for the NSIS installer's command line.
std::string encode_nsis_argument(std::string_view argument);

// One of the program's own arguments, encoded for the Windows Installer's LAUNCHAPPARGS property.
std::string encode_launch_app_argument(std::string_view argument);

// The installer's arguments for a package of type NSIS or Windows Installer at `installer`.
// `current_arguments` are the program's own arguments without the executable path.
std::vector<std::string> installer_arguments(PackageType type, InstallMode mode,
                                             const std::filesystem::path& installer,
                                             std::span<const std::string> current_arguments,
                                             std::span<const std::string> extra_arguments);

// Creates a new directory "<app name>-<version>-updater-XXXXXX" (six random letters and digits)
// in `parent`, readable by the user only.
Result<std::filesystem::path> create_update_directory(const std::filesystem::path& parent,
                                                      std::string_view app_name,
                                                      std::string_view version);

// Extracts a ZIP archive held in memory into `directory`, writing nowhere else: an entry whose
// name or link leads outside it fails the extraction with the archive reader's error. Then yields
// the first regular file, in name order, whose extension is exactly ".exe" or ".msi", or
// "binary for the current target not found in the archive".
Result<std::filesystem::path> extract_installer(std::span<const std::uint8_t> archive,
                                                const std::filesystem::path& directory);

// What to start, and how, once the package is on disk.
struct Launch {
  std::filesystem::path program;
  std::string parameters;  // the arguments joined with single spaces
};

// Puts the package on disk in a new directory of `temporary_folder` and says what to launch:
// the installer itself for NSIS, msiexec (under `system_root` when known) for a Windows Installer
// package.
struct InstallInput {
  std::string_view app_name;
  std::string_view version;
  InstallMode mode = InstallMode::Passive;
  std::span<const std::string> installer_args;
  std::span<const std::string> current_arguments;  // executable path first
};
Result<Launch> prepare_installation(const InstallInput& input,
                                    std::span<const std::uint8_t> package,
                                    const std::filesystem::path& temporary_folder,
                                    const std::optional<std::string>& system_root);

// The same for a package already downloaded to the file `downloaded`, alone in a new directory
// that create_update_directory() made: an installer is renamed in place to its installer name, a
// ZIP archive is extracted beside itself and then removed. Removing the directory on failure is
// the caller's part.
Result<Launch> prepare_downloaded_installation(const InstallInput& input,
                                               const std::filesystem::path& downloaded,
                                               const std::optional<std::string>& system_root);

// What installing needs from the program and the system. The program's environment ends the
// process after the launch; a test's may record the launch and return instead, like a platform
// whose installation step returns.
struct InstallEnvironment {
  std::filesystem::path temporary_folder;
  std::optional<std::string> system_root;  // SYSTEMROOT
  std::function<void()> clean_up;          // the shell's pre-exit clean-up
  std::function<void(const Launch&)> launch;
  std::function<void(int status)> exit;
};

// The system's environment: the user's temporary folder, the desktop shell's launch and an
// immediate end of the process.
InstallEnvironment system_install_environment(std::function<void()> clean_up);

// Puts the offer's verified package on disk, runs the pre-exit clean-up, launches the installer
// and ends the process with status 0. Returns only with an error, or when the environment's exit
// returns. Only the Windows installers (NSIS, Windows Installer) are started: for any other
// package kind of the offer's settings it fails with "no installer for this platform" and does
// nothing else.
Result<void> install(const UpdateOffer& offer, std::span<const std::uint8_t> package,
                     const InstallEnvironment& environment);

// download() then install(), the first error returned unchanged, with the package streamed to
// its file in a new update directory as it arrives (download_to_file()) instead of held in memory.
// Nothing is launched unless the whole package verified; on any failure the update directory is
// removed. Without an installer for this platform nothing is downloaded.
Result<void> download_and_install(const UpdateOffer& offer, const ChunkCallback& on_chunk,
                                  const FinishCallback& on_finish,
                                  const InstallEnvironment& environment);

}  // namespace quelm::updater
