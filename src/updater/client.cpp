#include "updater/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/executable.hpp"
#include "platform/files.hpp"
#include "platform/memory.hpp"
#include "updater/endpoint.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"
#include "url/url.hpp"

namespace quelm::updater {
namespace {

// The extra headers, an Accept header with `accept` unless they have their own, and the
// User-Agent that names this component and its version.
std::vector<HttpHeader> request_headers(const ClientSettings& settings, std::string_view accept) {
  std::vector<HttpHeader> headers = settings.extra_headers;
  if (!find_header(headers, "Accept")) {
    headers.push_back(HttpHeader{"Accept", std::string(accept)});
  }
  headers.push_back(HttpHeader{"User-Agent", fmt::format("quelm-voraridaru-updater/{}",
                                                         to_string(settings.current_version))});
  return headers;
}

HttpRequest make_request(const ClientSettings& settings, std::string url,
                         std::vector<HttpHeader> headers) {
  return HttpRequest{.url = std::move(url),
                     .headers = std::move(headers),
                     .security = settings.security,
                     .timeout = settings.timeout,
                     .proxy = settings.proxy,
                     .stall_limit = settings.stall_limit};
}

std::string check_time_limit_text(std::chrono::milliseconds limit) {
  return fmt::format("The update check took longer than {:g} seconds",
                     std::chrono::duration<double>(limit).count());
}

std::string download_status_text(int status) {
  std::string_view reason = reason_phrase(status);
  if (reason.empty()) reason = "<unknown status code>";
  return fmt::format("Download request failed with status: {} {}", status, reason);
}

std::string manifest_limit_text() {
  return fmt::format("Update manifest refused: larger than {} KiB", kManifestLimit >> 10);
}

// The manifest from one endpoint that answered with a success status. The outer failure ends the
// check at once (the body could not be read, is too large or is not JSON); the inner one is a
// manifest that does not decode, after which the next endpoint is asked.
Result<Result<UpdateManifest>> read_manifest(HttpResponse& response) {
  if (auto length = response.header("Content-Length")) {
    if (auto announced = parse_content_length(*length); announced && *announced > kManifestLimit) {
      return failure(manifest_limit_text());
    }
  }
  std::string body;
  // Counted as it arrives, whatever the framing: a chunked or close-delimited body announces
  // nothing, and a server may send more than it announced.
  auto read = response.read_body([&body](std::span<const std::uint8_t> part) {
    if (body.size() + part.size() > kManifestLimit) throw std::length_error(manifest_limit_text());
    body.append(reinterpret_cast<const char*>(part.data()), part.size());
  });
  if (!read) return failure(read.error());
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& error) {
    return failure(error.what());
  }
  return decode_update_manifest(document);
}

Result<std::optional<UpdateOffer>> check_endpoints(const ClientSettings& settings) {
  const std::vector<HttpHeader> headers = request_headers(settings, "application/json");
  const std::string version_text = url_version_text(settings.current_version);
  const EndpointValues values{.current_version = version_text,
                              .target = settings.target,
                              .arch = settings.arch,
                              .bundle_type = package_kind_name(settings.package_kind)};

  // Every exchange of the check shares one deadline, and each keeps the settings' own time-out
  // when that is shorter.
  const auto deadline = std::chrono::steady_clock::now() + settings.check_time_limit;
  std::optional<std::string> last_error;
  std::optional<UpdateManifest> manifest;
  for (const std::string& endpoint : settings.endpoints) {
    auto url = expand_endpoint(endpoint, values);
    if (!url) return failure(url.error());
    HttpRequest request = make_request(settings, std::move(*url), headers);
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      last_error = check_time_limit_text(settings.check_time_limit);
      break;
    }
    request.timeout = std::min(request.timeout.value_or(left), left);
    auto response = HttpResponse::open(request);
    if (!response) {
      last_error = response.error();
      continue;
    }
    const int status = response->status();
    if (status == 204) return std::optional<UpdateOffer>();
    if (status < 200 || status > 299) continue;
    auto read = read_manifest(*response);
    if (!read) {
      // A body cut off by the check's own deadline says so, whatever the HTTP client called it.
      if (std::chrono::steady_clock::now() >= deadline) {
        return failure(check_time_limit_text(settings.check_time_limit));
      }
      return failure(read.error());
    }
    if (!*read) {
      last_error = read->error();
      continue;
    }
    last_error.reset();
    manifest = std::move(**read);
    break;
  }
  if (last_error) return failure(*last_error);
  if (!manifest) return failure("Could not fetch a valid release JSON from the remote");

  // The entry is chosen before versions are compared, so a manifest without this platform fails
  // even when its release is not newer.
  auto entry = choose_platform_entry(
      *manifest, platform_key_candidates(settings.target, settings.arch,
                                         installer_kind(settings.package_kind)));
  if (!entry) return failure(entry.error());
  if (!(manifest->version > settings.current_version)) return std::optional<UpdateOffer>();
  return UpdateOffer{.version = to_string(manifest->version),
                     .current_version = to_string(settings.current_version),
                     .notes = std::move(manifest->notes),
                     .pub_date = std::move(manifest->pub_date),
                     .download_url = std::move(entry->url),
                     .signature = std::move(entry->signature),
                     .settings = settings};
}

// What a download refuses before it fetches anything (see client.hpp). Gives the check that
// the package is then fed to.
Result<SignatureCheck> admit_offer(const UpdateOffer& offer) {
  const ClientSettings& settings = offer.settings;
  auto url = url::parse_url(offer.download_url);
  if (!url) return failure(url.error());
  if (url->scheme != "https" &&
      !(url->scheme == "http" && settings.security.allow_plain_http_redirects)) {
    return failure("The update package address must use a secure protocol like `https`.");
  }
  auto check = SignatureCheck::open(settings.public_key, offer.signature);
  if (!check) return failure(check.error());
  if (auto signed_version = trusted_comment_field(check->trusted_comment(), "version")) {
    std::string_view text = *signed_version;
    text.remove_prefix(std::min(text.find_first_not_of('v'), text.size()));
    const auto parsed = semver::parse_semantic_version(text);
    if (!parsed || to_string(*parsed) != offer.version) {
      return failure(fmt::format("The package is signed as version {}, not as the offered {}",
                                 *signed_version, offer.version));
    }
  }
  return check;
}

// Where the parts of a package go as they arrive, with the total length when one was announced.
using PackageStore =
    std::function<Result<void>(std::span<const std::uint8_t>, std::optional<std::uint64_t>)>;

// Fetches the offer's package, handing each part to `store` as it arrives and to the signature
// check, and succeeds only when the whole package arrived and its signature holds.
Result<void> receive_package(const UpdateOffer& offer, const ChunkCallback& on_chunk,
                             const FinishCallback& on_finish, const PackageStore& store) {
  auto check = admit_offer(offer);
  if (!check) return failure(check.error());
  const ClientSettings& settings = offer.settings;
  auto response = HttpResponse::open(make_request(
      settings, offer.download_url, request_headers(settings, "application/octet-stream")));
  if (!response) return failure(response.error());
  const int status = response->status();
  if (status < 200 || status > 299) return failure(download_status_text(status));

  std::optional<std::uint64_t> total;
  if (auto length = response->header("Content-Length")) total = parse_content_length(*length);
  if (total) {
    if (auto admitted = check->admit_length(*total); !admitted) return admitted;
  }
  auto read = response->read_body([&](std::span<const std::uint8_t> part) {
    if (on_chunk) on_chunk(part.size(), total);
    if (auto taken = check->update(part); !taken) throw std::runtime_error(taken.error());
    if (auto stored = store(part, total); !stored) throw std::runtime_error(stored.error());
  });
  if (!read) return failure(read.error());
  if (on_finish) on_finish();
  return check->finish();
}

Result<PackageBytes> download_package(const UpdateOffer& offer, const ChunkCallback& on_chunk,
                                      const FinishCallback& on_finish) {
  PackageBytes package;
  const auto store = [&package](std::span<const std::uint8_t> part,
                                std::optional<std::uint64_t> total) -> Result<void> {
    if (total && package.capacity() == 0) {
      // Reserving the announced size keeps the buffer from being copied as it grows. A size
      // beyond what the allocator grants is not an error yet: the body may still arrive, or fail
      // by itself.
      try {
        package.reserve(
            static_cast<std::size_t>(std::min<std::uint64_t>(*total, package.max_size())));
      } catch (const std::bad_alloc&) {
      } catch (const std::length_error&) {
      }
      platform::advise_large_pages(package.data(), package.capacity());
    }
    package.insert(package.end(), part.begin(), part.end());
    return {};
  };
  auto received = receive_package(offer, on_chunk, on_finish, store);
  if (!received) return failure(received.error());
  return package;
}

Result<void> download_package_to_file(const UpdateOffer& offer, const std::filesystem::path& path,
                                      const ChunkCallback& on_chunk,
                                      const FinishCallback& on_finish) {
  std::optional<platform::PrivateFile> file;
  auto received = receive_package(
      offer, on_chunk, on_finish,
      [&](std::span<const std::uint8_t> part, std::optional<std::uint64_t>) -> Result<void> {
        if (!file) {
          auto created = platform::PrivateFile::create(path, platform::FileAccess::Executable);
          if (!created) return failure(created.error());
          file = std::move(*created);
        }
        return file->append(part);
      });
  if (received && !file) {
    // An empty package: nothing arrived to create the file with.
    auto created = platform::PrivateFile::create(path, platform::FileAccess::Executable);
    if (!created) return failure(created.error());
    file = std::move(*created);
  }
  if (received && file) received = file->close();
  if (!received) {
    file.reset();
    platform::remove_file(path);
    return failure(received.error());
  }
  return {};
}

}  // namespace

std::string_view package_kind_name(PackageKind kind) {
  switch (kind) {
    case PackageKind::Unknown:
      return "unknown";
    case PackageKind::Deb:
      return "deb";
    case PackageKind::Rpm:
      return "rpm";
    case PackageKind::AppImage:
      return "appimage";
    case PackageKind::Msi:
      return "msi";
    case PackageKind::Nsis:
      return "nsis";
  }
  return "unknown";
}

std::optional<std::string_view> installer_kind(PackageKind kind) {
  if (kind == PackageKind::Unknown) return std::nullopt;
  return package_kind_name(kind);
}

ClientSettings make_client_settings(const UpdaterSettings& section, std::string app_name,
                                    semver::SemanticVersion current_version,
                                    std::vector<std::string> current_arguments) {
  ClientSettings settings;
  settings.endpoints = section.endpoints;
  settings.public_key = section.pubkey;
  settings.install_mode = section.install_mode;
  settings.installer_args = section.installer_args;
  settings.current_version = std::move(current_version);
  settings.app_name = std::move(app_name);
  settings.current_arguments = std::move(current_arguments);
  settings.security.accept_invalid_certificates = section.dangerous_accept_invalid_certs;
  settings.security.accept_invalid_hostnames = section.dangerous_accept_invalid_hostnames;
  settings.security.allow_plain_http_redirects = section.dangerous_insecure_transport_protocol;
  return settings;
}

Result<UpdateClient> UpdateClient::open(const config::AppConfig& config,
                                        std::vector<std::string> current_arguments) {
  auto section = decode_updater_settings(config.updater);
  if (!section) return failure(section.error());
  return open(make_client_settings(*section, config.product_name, config.parsed_version,
                                   std::move(current_arguments)));
}

Result<UpdateClient> UpdateClient::open(ClientSettings settings) {
  return open(std::move(settings), platform::current_executable_path());
}

Result<UpdateClient> UpdateClient::open(ClientSettings settings,
                                        const Result<std::filesystem::path>& executable_path) {
  if (settings.endpoints.empty()) return failure("Updater does not have any endpoints set.");
  if (!executable_path) return failure(executable_path.error());
  if (executable_path->parent_path().empty()) {
    return failure("Failed to determine updater package extract path.");
  }
  return UpdateClient(std::move(settings));
}

// Neither operation lets an exception out: the libraries below throw on exhausted memory, and a
// caller on the asynchronous runtime expects a value either way.
Result<std::optional<UpdateOffer>> UpdateClient::check() const {
  try {
    return check_endpoints(settings_);
  } catch (const std::exception& error) {
    return failure(error.what());
  }
}

Result<PackageBytes> download(const UpdateOffer& offer, const ChunkCallback& on_chunk,
                              const FinishCallback& on_finish) {
  try {
    return download_package(offer, on_chunk, on_finish);
  } catch (const std::exception& error) {
    return failure(error.what());
  }
}

Result<void> download_to_file(const UpdateOffer& offer, const std::filesystem::path& path,
                              const ChunkCallback& on_chunk, const FinishCallback& on_finish) {
  try {
    return download_package_to_file(offer, path, on_chunk, on_finish);
  } catch (const std::exception& error) {
    platform::remove_file(path);
    return failure(error.what());
  }
}

}  // namespace quelm::updater
