#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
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

}  // namespace quelm::updater
