#include "updater/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/executable.hpp"
#include "platform/memory.hpp"
#include "updater/endpoint.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"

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

std::string download_status_text(int status) {
  std::string_view reason = reason_phrase(status);
  if (reason.empty()) reason = "<unknown status code>";
  return fmt::format("Download request failed with status: {} {}", status, reason);
}

// The manifest from one endpoint that answered with a success status. The outer failure ends the
// check at once (the body could not be read or is not JSON); the inner one is a manifest that
// does not decode, after which the next endpoint is asked.
Result<Result<UpdateManifest>> read_manifest(HttpResponse& response) {
  std::string body;
  auto read = response.read_body([&body](std::span<const std::uint8_t> part) {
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

  std::optional<std::string> last_error;
  std::optional<UpdateManifest> manifest;
  for (const std::string& endpoint : settings.endpoints) {
    auto url = expand_endpoint(endpoint, values);
    if (!url) return failure(url.error());
    auto response = HttpResponse::open(make_request(settings, std::move(*url), headers));
    if (!response) {
      last_error = response.error();
      continue;
    }
    const int status = response->status();
    if (status == 204) return std::optional<UpdateOffer>();
    if (status < 200 || status > 299) continue;
    auto read = read_manifest(*response);
    if (!read) return failure(read.error());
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

Result<PackageBytes> download_package(const UpdateOffer& offer, const ChunkCallback& on_chunk,
                                      const FinishCallback& on_finish) {
  const ClientSettings& settings = offer.settings;
  auto response = HttpResponse::open(make_request(
      settings, offer.download_url, request_headers(settings, "application/octet-stream")));
  if (!response) return failure(response.error());
  const int status = response->status();
  if (status < 200 || status > 299) return failure(download_status_text(status));

  std::optional<std::uint64_t> total;
  if (auto length = response->header("Content-Length")) total = parse_content_length(*length);

  PackageBytes package;
  if (total) {
    // Reserving the announced size keeps the buffer from being copied as it grows. A size beyond
    // what the allocator grants is not an error yet: the body may still arrive, or fail by itself.
    try {
      package.reserve(
          static_cast<std::size_t>(std::min<std::uint64_t>(*total, package.max_size())));
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    platform::advise_large_pages(package.data(), package.capacity());
  }
  auto read = response->read_body([&](std::span<const std::uint8_t> part) {
    if (on_chunk) on_chunk(part.size(), total);
    package.insert(package.end(), part.begin(), part.end());
  });
  if (!read) return failure(read.error());
  if (on_finish) on_finish();

  auto verified = verify_minisign_signature(package, settings.public_key, offer.signature);
  if (!verified) return failure(verified.error());
  return package;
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

}  // namespace quelm::updater
