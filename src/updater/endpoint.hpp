#pragma once

#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "semver/semver.hpp"

namespace quelm::updater {

// The values an endpoint address can name as {{current_version}}, {{target}}, {{arch}} and
// {{bundle_type}}.
struct EndpointValues {
  std::string_view current_version;  // already percent-encoded, see url_version_text
  std::string_view target;
  std::string_view arch;
  std::string_view bundle_type;
};

// The normalised version text for use in a URL: controls, "+", DEL and every byte from 0x80 up are
// percent-encoded (1.0.2+7 becomes 1.0.2%2B7).
std::string url_version_text(const semver::SemanticVersion& version);

// The address to ask: the endpoint in its normalised URL form (where braces in the path are
// percent-encoded and those in the query are not), with the placeholders replaced in both their
// encoded and their plain spelling, parsed again. Fails with the URL parser's text.
Result<std::string> expand_endpoint(std::string_view endpoint, const EndpointValues& values);

}  // namespace quelm::updater
