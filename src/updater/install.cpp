/*
 * Turns an update package into a running Windows installer and ends this program so that it can be
 * replaced. install() takes the package from memory, while download_and_install() streams it into
 * a file first; both refuse an unsupported installer kind before touching the disk. The package
 * then goes into a new directory, its leading bytes decide its type, and a ZIP is unpacked to find
 * the installer inside. The result is a Launch, a program with one ready-quoted parameter string.
 * start_installer() passes it to the InstallEnvironment, whose functions clean up, launch and exit
 * in that order. A failure before that point removes the new directory.
 */
#include "updater/install.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <random>

#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/self_process.hpp"
#include "updater/archive.hpp"

namespace quelm::updater {
namespace {

namespace fs = std::filesystem;

// The length counts too: file_head() reads just this many bytes, which must cover the longest
// prefix that package_type() tests. The longest ZIP prefix there is also eight bytes.
constexpr std::array<std::uint8_t, 8> kMsiSignature = {0xD0, 0xCF, 0x11, 0xE0,
                                                       0xA1, 0xB1, 0x1A, 0xE1};

// The switch has no default, so a compiler can warn when a mode is added. A value outside the
// enumeration falls through to the same answer as Passive.
std::string_view mode_argument_for_msi(InstallMode mode) {
  switch (mode) {
    case InstallMode::BasicUi:
      return "/qb+";
    case InstallMode::Quiet:
      return "/quiet";
    case InstallMode::Passive:
      return "/passive";
  }
  return "/passive";
}

// NSIS itself defines only /S; /P and /R work only with an installer script that reads them.
// BasicUi adds no switch, which leaves the installer's ordinary pages in place.
std::vector<std::string> mode_arguments_for_nsis(InstallMode mode) {
  switch (mode) {
    case InstallMode::BasicUi:
      return {};
    case InstallMode::Quiet:
      return {"/S", "/R"};
    case InstallMode::Passive:
      return {"/P", "/R"};
  }
  return {};
}

// Adds no quoting: each part must already be encoded for the program that will parse it, or a
// space inside it would split it in two.
std::string join(std::span<const std::string> parts) {
  return fmt::format("{}", fmt::join(parts, " "));
}

// The installers that install() knows how to start are Windows' own. The Linux program has no
// installer kind yet; it reports an offered package instead of running a Windows installer or
// ending the program.
Result<void> check_installer(const ClientSettings& settings) {
  // Both entry points call this first, so a refusal leaves no directory and costs no download.
  const auto kind = installer_kind(settings.package_kind);
  if (kind == "nsis" || kind == "msi") return {};
  return failure("no installer for this platform");
}

}  // namespace

// Judges by content, never by file name, and looks at the leading bytes alone, so a whole package
// and the short head from file_head() give the same answer. Input shorter than a prefix does not
// match it, and empty input ends in the error.
Result<PackageType> package_type(std::span<const std::uint8_t> package) {
  const auto starts_with = [&](std::initializer_list<std::uint8_t> prefix) {
    return package.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), package.begin());
  };
  if (starts_with({'P', 'K', 0x03, 0x04}) || starts_with({'P', 'K', 0x05, 0x06}) ||
      starts_with({'P', 'K', 0x07, 0x08}) ||
      starts_with({'P', 'K', '0', '0', 'P', 'K', 0x03, 0x04})) {
    return PackageType::Zip;
  }
  // These two letters open every Windows program, so a match shows an .exe but not that NSIS built
  // it.
  if (starts_with({'M', 'Z'})) return PackageType::Nsis;
  if (package.size() >= kMsiSignature.size() &&
      std::equal(kMsiSignature.begin(), kMsiSignature.end(), package.begin())) {
    return PackageType::Msi;
  }
  return failure("invalid updater binary format");
}

// Encodes one argument by the usual Windows command-line rules, where a backslash is special only
// in a run before a quote. A slash forces quotes as well, so an application argument /S is written
// "/S", unlike the installer's own bare switches.
std::string encode_nsis_argument(std::string_view argument) {
  const bool wrap = argument.empty() || argument.find_first_of(" \t/") != std::string_view::npos;
  std::string encoded;
  if (wrap) encoded.push_back('"');
  // Backslashes are counted rather than written, because how many are needed depends on what
  // follows the run. One backslash before a quote becomes 1 * 2 + 1 = 3: two for the backslash,
  // one to escape the quote. Before any other character the run is copied unchanged.
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      encoded.append(backslashes * 2 + 1, '\\');
    } else {
      encoded.append(backslashes, '\\');
    }
    encoded.push_back(c);
    backslashes = 0;
  }
  encoded.append(wrap ? backslashes * 2 : backslashes, '\\');
  if (wrap) encoded.push_back('"');
  return encoded;
}

// Encodes one argument for use inside the quoted LAUNCHAPPARGS property, where Windows Installer
// reads two quotes as one. Each quote meant for the launched program is therefore written twice:
// my file becomes ""my file"", and an empty argument becomes four quotes, which the program
// receives as an empty pair.
std::string encode_launch_app_argument(std::string_view argument) {
  if (argument.empty()) return R"("""")";
  if (argument.find_first_of(" \"") == std::string_view::npos) return std::string(argument);
  std::string escaped;
  for (char c : argument) {
    if (c == '"') {
      escaped += R"("""")";
    } else {
      escaped.push_back(c);
    }
  }
  // For an option with a value, the quotes open after the first equals sign and the name stays
  // bare: --name=a b becomes --name=""a b"".
  const auto equals = escaped.find('=');
  if (argument.front() == '-' && equals != std::string::npos) {
    return escaped.substr(0, equals) + R"(="")" + escaped.substr(equals + 1) + R"("")";
  }
  return R"("")" + escaped + R"("")";
}

// Builds the parts that join() turns into the parameter string. The current arguments are encoded
// here, but the extra ones are passed on verbatim and must arrive quoted as the installer needs
// them. The type must already be resolved to the installer itself: anything but Msi, even Zip,
// takes the NSIS branch. The installer path is used for Msi only.
std::vector<std::string> installer_arguments(PackageType type, InstallMode mode,
                                             const fs::path& installer,
                                             std::span<const std::string> current_arguments,
                                             std::span<const std::string> extra_arguments) {
  std::vector<std::string> arguments;
  if (type == PackageType::Msi) {
    std::vector<std::string> encoded;
    for (const std::string& argument : current_arguments) {
      encoded.push_back(encode_launch_app_argument(argument));
    }
    // Plain quotes are enough for the path, since a Windows file name cannot contain a quote.
    arguments = {"/i", "\"" + platform::path_to_utf8(installer) + "\"",
                 std::string(mode_argument_for_msi(mode)), "/promptrestart"};
    arguments.insert(arguments.end(), extra_arguments.begin(), extra_arguments.end());
    arguments.push_back("AUTOLAUNCHAPP=True");
    // All the arguments form one property value, so the outer quotes enclose the whole list:
    // --tray and my file give LAUNCHAPPARGS="--tray ""my file""".
    arguments.push_back("LAUNCHAPPARGS=\"" + join(encoded) + "\"");
    return arguments;
  }
  arguments = mode_arguments_for_nsis(mode);
  arguments.push_back("/UPDATE");
  // The application's arguments follow this marker, so the mode switches and /UPDATE must stay
  // ahead of it: Passive with --tray gives /P /R /UPDATE /ARGS --tray, then the extra arguments.
  arguments.push_back("/ARGS");
  for (const std::string& argument : current_arguments) {
    arguments.push_back(encode_nsis_argument(argument));
  }
  arguments.insert(arguments.end(), extra_arguments.begin(), extra_arguments.end());
  return arguments;
}

Result<fs::path> create_update_directory(const fs::path& parent, std::string_view app_name,
                                         std::string_view version) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device entropy;
  // Both bounds are inclusive, hence the minus one: the indexes run from 0 to 61 over 62
  // characters.
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  // A taken name (however unlikely) gets another draw; the directory is always a new one.
  for (int attempt = 0;; ++attempt) {
    std::string suffix;
    for (int i = 0; i < 6; ++i) suffix.push_back(kAlphabet[pick(entropy)]);
    const fs::path directory = parent / platform::path_from_utf8(fmt::format(
                                            "{}-{}-updater-{}", app_name, version, suffix));
    auto created = platform::create_private_directory(directory);
    if (created) return directory;
    std::error_code ignored;
    // Another draw helps only if the name is taken; any other failure, such as a missing
    // permission, is returned at once. The status of the link itself is asked for, so a dangling
    // link also counts as taken. The sixteenth failure ends the attempts.
    if (attempt == 15 || !fs::exists(fs::symlink_status(directory, ignored))) {
      return failure(created.error());
    }
  }
}

namespace {

// The first regular file of `directory`, in name order, whose extension is exactly ".exe" or
// ".msi".
Result<fs::path> find_installer(const fs::path& directory) {
  // Candidates are collected first because directory iteration has no defined order; taking the
  // smallest UTF-8 name makes the choice repeatable. The order is by bytes, so Z.exe comes before
  // a.exe. Subdirectories are not searched.
  std::vector<fs::path> candidates;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    const auto extension = entry.path().extension();
    // is_regular_file() follows links, so the separate link test is needed to keep out a link that
    // leads to a file elsewhere.
    if ((extension == ".exe" || extension == ".msi") && entry.is_regular_file(error) &&
        !entry.is_symlink(error)) {
      candidates.push_back(entry.path());
    }
  }
  // Tested before the empty list: a directory that cannot be opened also yields no candidates, and
  // would be reported as an archive without an installer.
  if (error) return failure(platform::os_error_text(error.value()));
  if (candidates.empty()) return failure("binary for the current target not found in the archive");
  return *std::ranges::min_element(
      candidates, {}, [](const fs::path& path) { return platform::path_to_utf8(path.filename()); });
}

// Used only for a package that is itself the installer; for one from a ZIP the archive's own file
// name is kept.
fs::path installer_path(const fs::path& directory, const InstallInput& input, PackageType type) {
  return directory /
         platform::path_from_utf8(fmt::format("{}-{}-installer{}", input.app_name, input.version,
                                              type == PackageType::Msi ? ".msi" : ".exe"));
}

// What to start for the installer at `installer`, of type NSIS or Windows Installer.
Launch launch_for(PackageType type, const fs::path& installer, const InstallInput& input,
                  const std::optional<std::string>& system_root) {
  // The first argument is by convention the program itself and is not passed on. subspan(1) on an
  // empty span is undefined, hence the test.
  const auto own_arguments = input.current_arguments.empty() ? input.current_arguments
                                                             : input.current_arguments.subspan(1);
  const auto arguments =
      installer_arguments(type, input.mode, installer, own_arguments, input.installer_args);
  Launch launch{.program = installer, .parameters = join(arguments)};
  if (type == PackageType::Msi) {
    // An .msi is a document that msiexec opens, so the installer's path travels in the parameters
    // instead. With the system root known, the full path avoids a search for the program; without
    // it, the bare name leaves finding it to the system.
    launch.program = system_root
                         ? platform::path_from_utf8(*system_root + "\\System32\\msiexec.exe")
                         : fs::path("msiexec.exe");
  }
  return launch;
}

// The first bytes of a file, as many as the package types need to tell them apart.
Result<std::vector<std::uint8_t>> file_head(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> head(kMsiSignature.size());
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  // A file shorter than the buffer sets both the fail and end-of-file bits and is accepted: three
  // bytes give a three-byte head. A file that could not be opened sets the fail bit alone and is
  // refused here.
  if (in.bad() || (!in && !in.eof())) return failure("cannot read the downloaded package");
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head;
}

}  // namespace

Result<fs::path> extract_installer(std::span<const std::uint8_t> archive,
                                   const fs::path& directory) {
  if (auto extracted = extract_zip(archive, directory); !extracted) {
    return failure(extracted.error());
  }
  return find_installer(directory);
}

Result<Launch> prepare_installation(const InstallInput& input,
                                    std::span<const std::uint8_t> package,
                                    const fs::path& temporary_folder,
                                    const std::optional<std::string>& system_root) {
  auto type = package_type(package);
  // The type is settled before the directory is created, so an unrecognised package leaves nothing
  // on disk.
  if (!type) return failure(type.error());
  auto directory = create_update_directory(temporary_folder, input.app_name, input.version);
  if (!directory) return failure(directory.error());

  // A directory that will never be launched from is not left behind with half of an archive in
  // it; once the installer is started, nothing deletes it (the installer needs it).
  const auto abandon = [&directory](std::string error) {
    // The error code overload keeps a failed removal from throwing, and its result is dropped so
    // that the caller sees the original error.
    std::error_code ignored;
    fs::remove_all(*directory, ignored);
    return failure(std::move(error));
  };
  fs::path installer;
  if (*type == PackageType::Zip) {
    auto found = extract_installer(package, *directory);
    if (!found) return abandon(found.error());
    installer = *found;
    // From here the type describes the installer, not its container. find_installer() returns only
    // .exe or .msi files, so whatever is not .msi is an .exe.
    type = installer.extension() == ".msi" ? PackageType::Msi : PackageType::Nsis;
  } else {
    installer = installer_path(*directory, input, *type);
    auto written =
        platform::write_private_file(installer, package, platform::FileAccess::Executable);
    if (!written) return abandon(written.error());
  }
  return launch_for(*type, installer, input, system_root);
}

// Works in the folder that holds the download and uses the file up, by deleting or renaming it. On
// failure it leaves that folder to the caller; download_and_install() removes it.
Result<Launch> prepare_downloaded_installation(const InstallInput& input,
                                               const fs::path& downloaded,
                                               const std::optional<std::string>& system_root) {
  const fs::path directory = downloaded.parent_path();
  const auto head = file_head(downloaded);
  if (!head) return failure(head.error());
  auto type = package_type(*head);
  if (!type) return failure(type.error());
  fs::path installer;
  std::error_code error;
  if (*type == PackageType::Zip) {
    auto extracted = extract_zip_file(downloaded, directory);
    // The archive goes before the installer is looked for: it is no installer, and the folder
    // should hold only what the archive held.
    fs::remove(downloaded, error);
    // The removal has already run by now, whether or not extraction succeeded. The extraction
    // error is checked first because it is the root cause when both fail.
    if (!extracted) return failure(extracted.error());
    if (error) return failure(platform::os_error_text(error.value()));
    auto found = find_installer(directory);
    if (!found) return failure(found.error());
    installer = *found;
    type = installer.extension() == ".msi" ? PackageType::Msi : PackageType::Nsis;
  } else {
    installer = installer_path(directory, input, *type);
    // Source and destination share a directory, so this is a rename in place, without a second
    // copy of the package.
    fs::rename(downloaded, installer, error);
    if (error) return failure(platform::os_error_text(error.value()));
  }
  return launch_for(*type, installer, input, system_root);
}

// Supplies the real system effects; a caller may fill an InstallEnvironment with functions of its
// own instead. An empty clean_up is allowed, as start_installer() tests for it.
InstallEnvironment system_install_environment(std::function<void()> clean_up) {
  return InstallEnvironment{
      .temporary_folder = platform::temporary_directory(),
      .system_root = platform::environment_variable("SYSTEMROOT"),
      .clean_up = std::move(clean_up),
      .launch =
          [](const Launch& launch) { platform::open_program(launch.program, launch.parameters); },
      .exit = [](int status) { platform::exit_process(status); },
  };
}

namespace {

Result<void> start_installer(const Launch& launch, const InstallEnvironment& environment) {
  if (environment.clean_up) environment.clean_up();
  // Whether the installer started is not known here; the next start learns it from the attempt
  // record. The files stay: the installer needs them after this process is gone.
  environment.launch(launch);
  // Windows keeps the files of a running program locked, so the installer can replace them only
  // after this process ends.
  environment.exit(0);
  // Reached only when the environment's exit function returns, as a substitute for the real one
  // may.
  return {};
}

// What an installation takes from the offer and its settings.
InstallInput install_input(const UpdateOffer& offer) {
  // The current arguments are held as a span, so the list behind the offer's settings must outlive
  // the result.
  const ClientSettings& settings = offer.settings;
  return InstallInput{.app_name = settings.app_name,
                      .version = offer.version,
                      .mode = settings.install_mode,
                      .installer_args = settings.installer_args,
                      .current_arguments = settings.current_arguments};
}

}  // namespace

Result<void> install(const UpdateOffer& offer, std::span<const std::uint8_t> package,
                     const InstallEnvironment& environment) {
  const ClientSettings& settings = offer.settings;
  if (auto installable = check_installer(settings); !installable) return installable;
  auto launch = prepare_installation(install_input(offer), package, environment.temporary_folder,
                                     environment.system_root);
  if (!launch) return failure(launch.error());
  return start_installer(*launch, environment);
}

Result<void> download_and_install(const UpdateOffer& offer, const ChunkCallback& on_chunk,
                                  const FinishCallback& on_finish,
                                  const InstallEnvironment& environment) {
  const ClientSettings& settings = offer.settings;
  if (auto installable = check_installer(settings); !installable) return installable;
  auto directory =
      create_update_directory(environment.temporary_folder, settings.app_name, offer.version);
  if (!directory) return failure(directory.error());
  // The package goes straight to disk as it arrives; nothing of a package that did not verify, or
  // could not be put in place, stays behind.
  const auto abandon = [&directory](std::string error) {
    std::error_code ignored;
    fs::remove_all(*directory, ignored);
    return failure(std::move(error));
  };
  // The name has no extension because the type is unknown until the bytes are there;
  // prepare_downloaded_installation() then renames or unpacks the file.
  const fs::path downloaded = *directory / platform::path_from_utf8(fmt::format(
                                               "{}-{}-package", settings.app_name, offer.version));
  if (auto received = download_to_file(offer, downloaded, on_chunk, on_finish); !received) {
    return abandon(received.error());
  }
  auto launch =
      prepare_downloaded_installation(install_input(offer), downloaded, environment.system_root);
  // Also covers failures after the archive was partly unpacked, since everything lies in the one
  // directory.
  if (!launch) return abandon(launch.error());
  return start_installer(*launch, environment);
}

}  // namespace quelm::updater
