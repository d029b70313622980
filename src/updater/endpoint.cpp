/*
 * Builds the address to request from an endpoint template: it parses the template, substitutes the
 * placeholders in the serialised text and parses the outcome again, so values that break the
 * address surface as a failure.
 */
#include "updater/endpoint.hpp"

#include <fmt/format.h>

#include <utility>

#include "url/url.hpp"

namespace quelm::updater {

using url::parse_url;
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // Searching resumes behind the inserted text, so a value that contains its own placeholder
  // cannot loop forever.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string url_version_text(const semver::SemanticVersion& version) {
  std::string text;
  for (char c : to_string(version)) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could compare as negative and
    // print wrongly.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || c == '+' || byte >= 0x7f) {
      text += fmt::format("%{:02X}", byte);
    } else {
      text += c;
    }
  }
  return text;
}

Result<std::string> expand_endpoint(std::string_view endpoint, const EndpointValues& values) {
  auto url = parse_url(endpoint);
  if (!url) return failure(url.error());
  std::string text = std::move(url->href);
  // Values are inserted as they stand, with no encoding at this step.
  const std::pair<std::string_view, std::string_view> kReplacements[] = {
      {"%7B%7Bcurrent_version%7D%7D", values.current_version},
      {"%7B%7Btarget%7D%7D", values.target},
      {"%7B%7Barch%7D%7D", values.arch},
      {"%7B%7Bbundle_type%7D%7D", values.bundle_type},
      {"{{current_version}}", values.current_version},
      {"{{target}}", values.target},
      {"{{arch}}", values.arch},
      {"{{bundle_type}}", values.bundle_type},
  };
  for (const auto& [placeholder, value] : kReplacements) replace_all(text, placeholder, value);
  auto expanded = parse_url(text);
  if (!expanded) return failure(expanded.error());
  return std::move(expanded->href);
}

}  // namespace quelm::updater
