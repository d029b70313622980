#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"
#include "platform/result.hpp"
#include "semver/semver.hpp"
#include "updater/http.hpp"
#include "updater/settings.hpp"

namespace quelm::updater {

// How the running program was packaged. It names the installer kind, which picks the platform
// entry of a manifest.
enum class PackageKind { Unknown, Deb, Rpm, AppImage, Msi, Nsis };

// "unknown", "deb", "rpm", "appimage", "msi" or "nsis".
std::string_view package_kind_name(PackageKind kind);

// The installer that a package kind is installed with; none for an unknown packaging.
std::optional<std::string_view> installer_kind(PackageKind kind);

// This build, for x86_64 processors: the Windows program, shipped as an NSIS installer, or the
// Linux program, whose packaging has no installer kind yet. The target picks the manifest's
// entries, so the Linux program never takes a Windows package.
#ifdef _WIN32
inline constexpr std::string_view kTarget = "windows";
inline constexpr PackageKind kPackageKind = PackageKind::Nsis;
#else
inline constexpr std::string_view kTarget = "linux";
inline constexpr PackageKind kPackageKind = PackageKind::Unknown;
#endif
inline constexpr std::string_view kArch = "x86_64";

// A manifest is a few kilobytes; one announced or found larger is refused unread.
inline constexpr std::uint64_t kManifestLimit = std::uint64_t{1} << 20;
inline constexpr std::chrono::milliseconds kCheckTimeLimit = std::chrono::minutes(2);

// Settings of the update client, fixed when the client is built. Every offer carries a copy, so
// that downloading and installing need nothing else.
struct ClientSettings {
  std::vector<std::string> endpoints;  // tried in order
  std::string public_key;              // standard base64 of a minisign public-key file
  InstallMode install_mode = InstallMode::Passive;
  std::vector<std::string> installer_args;
  std::string target{kTarget};
  std::string arch{kArch};
  PackageKind package_kind = kPackageKind;
  semver::SemanticVersion current_version;
  std::string app_name;
  std::vector<std::string> current_arguments;  // as the process received them, executable first
  std::vector<HttpHeader> extra_headers;       // sent with both requests
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::string> proxy;
  TransportSecurity security;
  // The program keeps the default; tests shorten it so as not to wait a minute.
  std::chrono::milliseconds stall_limit = kStallLimit;
  // The longest a whole check may take, all endpoints together: a server that trickles a byte
  // now and then never stalls, but must not hold the check for ever.
  std::chrono::milliseconds check_time_limit = kCheckTimeLimit;
};

// The settings of this build from the decoded configuration section and the program's identity.
ClientSettings make_client_settings(const UpdaterSettings& section, std::string app_name,
                                    semver::SemanticVersion current_version,
                                    std::vector<std::string> current_arguments);

// A release newer than the running program, with the package chosen for this platform. Owns all
// its data.
struct UpdateOffer {
  std::string version;          // normalised, never with a leading "v"
  std::string current_version;  // normalised
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339, as the manifest gave it
  std::string download_url;  // the manifest's address, normalised: what download() fetches
  std::string signature;     // standard base64 of the package's minisign signature file
  ClientSettings settings;
};

using PackageBytes = std::vector<std::uint8_t>;

// Called for each part of the package as it arrives, with the part's length in bytes and the
// total length when the server announced one.
using ChunkCallback =
    std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> total_length)>;
// Called once after the last part.
using FinishCallback = std::function<void()>;

// The update client. Its operations block the calling thread while they wait for the network: the
// program calls them from a worker of its asynchronous runtime (a Boost.Asio thread pool), so that
// waiting holds up nothing else. Every request builds its own HTTP client; nothing is cached or
// shared between calls, so one client may be used from several threads.
class UpdateClient {
 public:
  // The client of the running program: its configuration's updater section, name and version, and
  // its command-line arguments (executable first).
  static Result<UpdateClient> open(const config::AppConfig& config,
                                   std::vector<std::string> current_arguments);
  // Fails with "Updater does not have any endpoints set." when there is no endpoint, with the
  // operating system's text when the running executable's path is unknown, and with "Failed to
  // determine updater package extract path." when that path has no parent directory.
  static Result<UpdateClient> open(ClientSettings settings);
  static Result<UpdateClient> open(ClientSettings settings,
                                   const Result<std::filesystem::path>& executable_path);

  // Asks the endpoints in order for the newest release. Gives an offer when it is newer than the
  // running version, nothing when it is not (or an endpoint answered 204), or the error of the
  // last endpoint that failed ("Could not fetch a valid release JSON from the remote" when none
  // gave a manifest or an error).
  Result<std::optional<UpdateOffer>> check() const;

  const ClientSettings& settings() const { return settings_; }

 private:
  explicit UpdateClient(ClientSettings settings) : settings_(std::move(settings)) {}
  ClientSettings settings_;
};

// What every download refuses before it fetches anything: a package address that is not https
// (unless the build allows insecure transport), a signature that cannot be read or was made with
// another key, and a signature whose trusted comment names a version ("version:1.0.3") other than
// the offered one, which would let an old, validly signed installer be replayed as a new one.
// The signature is then checked as the package arrives.

// Downloads the offer's package into memory and verifies its signature with the offer's public
// key. Gives the verified bytes, or an error with nothing of the package kept. Memory grows with
// the package: the program itself downloads with download_to_file(). Blocking, like the client's
// operations.
Result<PackageBytes> download(const UpdateOffer& offer, const ChunkCallback& on_chunk,
                              const FinishCallback& on_finish);

// Downloads the offer's package into a new private file at `path`, hashing it as it arrives, so
// that memory stays the same whatever the package's size. Succeeds only when the whole package
// arrived and its signature holds; on any failure the file is removed.
Result<void> download_to_file(const UpdateOffer& offer, const std::filesystem::path& path,
                              const ChunkCallback& on_chunk, const FinishCallback& on_finish);

}  // namespace quelm::updater
