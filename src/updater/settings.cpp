/*
 * Decodes a JSON object into updater settings and stops at the first value that does not fit.
 * Small helpers look a key up under its two spellings and check the JSON type before reading;
 * decode_updater_settings applies them key by key and leaves the defaults where a key is absent.
 * Endpoints are parsed as URLs while they are read, but their schemes are judged at the end, once
 * the flag that permits insecure transport is known.
 */
#include "updater/settings.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <tuple>

#include "text/json_fields.hpp"
#include "url/url.hpp"

namespace quelm::updater {

using url::parse_url;
namespace {

using Json = nlohmann::ordered_json;

// The member under either spelling, or null when neither is present.
const Json* member(const Json& object, std::string_view camel, std::string_view hyphenated) {
  // The camel-case spelling wins when both are present; the other is then not looked at, so a
  // wrong type there goes unreported.
  const Json* value = text::present_member(object, camel);
  return value != nullptr ? value : text::present_member(object, hyphenated);
}

// An absent key counts as false. A string such as "true" is an error, not converted, and the
// message names the camel-case key even when the hyphenated one was written.
Result<bool> flag(const Json& section, std::string_view camel, std::string_view hyphenated) {
  const Json* value = member(section, camel, hyphenated);
  if (value == nullptr) return false;
  if (!value->is_boolean()) {
    return failure(text::invalid_type_text(*value, fmt::format("a boolean for `{}`", camel)));
  }
  return value->get<bool>();
}

// Fails as a whole at the first entry that is not a string, so no partial list reaches the
// settings.
Result<std::vector<std::string>> string_list(const Json& value, std::string_view name) {
  if (!value.is_array()) {
    return failure(text::invalid_type_text(value, fmt::format("a sequence for `{}`", name)));
  }
  std::vector<std::string> list;
  for (const Json& entry : value) {
    if (!entry.is_string()) {
      return failure(text::invalid_type_text(entry, fmt::format("a string in `{}`", name)));
    }
    list.push_back(entry.get<std::string>());
  }
  return list;
}

}  // namespace

Result<UpdaterSettings> decode_updater_settings(const Json& section) {
  if (!section.is_object()) {
    return failure(text::invalid_type_text(section, "a map"));
  }
  UpdaterSettings settings;
  std::vector<std::string> endpoint_schemes;  // lower case, one per endpoint

  if (const Json* endpoints = member(section, "endpoints", "endpoints")) {
    auto list = string_list(*endpoints, "endpoints");
    if (!list) return failure(list.error());
    for (const std::string& endpoint : *list) {
      auto url = parse_url(endpoint);
      if (!url) return failure(fmt::format("invalid endpoint `{}`: {}", endpoint, url.error()));
      endpoint_schemes.push_back(std::move(url->scheme));
    }
    settings.endpoints = std::move(*list);
  }
  auto pubkey = text::optional_string_member(section, "pubkey");
  if (!pubkey) return failure(pubkey.error());
  // The outer result carries an error, the inner optional tells whether the key was there.
  if (*pubkey) settings.pubkey = std::move(**pubkey);
  if (const Json* windows = member(section, "windows", "windows")) {
    if (!windows->is_object()) {
      return failure(text::invalid_type_text(*windows, "a map for `windows`"));
    }
    if (const Json* mode = member(*windows, "installMode", "install-mode")) {
      if (!mode->is_string()) {
        return failure(text::invalid_type_text(*mode, "a string for `installMode`"));
      }
      const std::string text = mode->get<std::string>();
      // The match is case-sensitive, so "Quiet" is refused.
      if (text == "basicUi") {
        settings.install_mode = InstallMode::BasicUi;
      } else if (text == "quiet") {
        settings.install_mode = InstallMode::Quiet;
      } else if (text == "passive") {
        settings.install_mode = InstallMode::Passive;
      } else {
        return failure(fmt::format(
            "unknown variant `{}`, expected one of `basicUi`, `quiet`, `passive`", text));
      }
    }
    if (const Json* args = member(*windows, "installerArgs", "installer-args")) {
      auto list = string_list(*args, "installerArgs");
      if (!list) return failure(list.error());
      settings.installer_args = std::move(*list);
    }
  }

  // Each row ties a member pointer to the two spellings of its key, so one loop fills the flags.
  for (auto [field, camel, hyphenated] :
       {std::tuple{&UpdaterSettings::dangerous_insecure_transport_protocol,
                   "dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol"},
        std::tuple{&UpdaterSettings::dangerous_accept_invalid_certs, "dangerousAcceptInvalidCerts",
                   "dangerous-accept-invalid-certs"},
        std::tuple{&UpdaterSettings::dangerous_accept_invalid_hostnames,
                   "dangerousAcceptInvalidHostnames", "dangerous-accept-invalid-hostnames"}}) {
    auto value = flag(section, camel, hyphenated);
    if (!value) return failure(value.error());
    settings.*field = *value;
  }

  // Must come after the loop above, which sets the flag. A single http endpoint among several
  // fails the whole section.
  if (!settings.dangerous_insecure_transport_protocol) {
    for (const std::string& scheme : endpoint_schemes) {
      if (scheme != "https") {
        return failure("The configured updater endpoint must use a secure protocol like `https`.");
      }
    }
  }
  return settings;
}

}  // namespace quelm::updater
