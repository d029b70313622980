/*
 * Pins down how the JSON section of the updater's configuration becomes UpdaterSettings. Each test
 * passes literal JSON through the local decode helper and looks at either the decoded fields or
 * the error text. The tests cover defaults, the two spellings of keys, the rule that endpoints use
 * https, and values that cannot be decoded. The error for the https rule is kept apart from the
 * other errors, so the tests also check which reason a refusal gives.
 */
#include "updater/settings.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quelm::updater {
namespace {

// Compared as a whole text, both for equality and for inequality, so a new wording in the decoder
// has to be made here too.
constexpr std::string_view kHttpsRule =
    "The configured updater endpoint must use a secure protocol like `https`.";

// The JSON parser throws on malformed text, so a typing mistake in a test's literal shows up as an
// exception and cannot pass for a refusal by the decoder.
Result<UpdaterSettings> decode(std::string_view json) {
  return decode_updater_settings(nlohmann::ordered_json::parse(json));
}

TEST(UpdaterSettingsTest, DecodesTheBuiltInSection) {
  auto settings = decode(R"({"endpoints": ["https://updates.quelm.example/latest.json"],
                             "pubkey": "cHVia2V5", "windows": {"installMode": "passive"}})");
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(settings->endpoints,
            std::vector<std::string>{"https://updates.quelm.example/latest.json"});
  EXPECT_EQ(settings->pubkey, "cHVia2V5");
  EXPECT_EQ(settings->install_mode, InstallMode::Passive);
  // The section above leaves out the installer arguments and the three flags, so these checks fix
  // their defaults: no arguments, and each flag off.
  EXPECT_TRUE(settings->installer_args.empty());
  EXPECT_FALSE(settings->dangerous_insecure_transport_protocol);
  EXPECT_FALSE(settings->dangerous_accept_invalid_certs);
  EXPECT_FALSE(settings->dangerous_accept_invalid_hostnames);
}

TEST(UpdaterSettingsTest, AcceptsBothSpellingsAndIgnoresUnknownKeys) {
  struct Case {
    std::string_view json;
    InstallMode mode;
    std::vector<std::string> installer_args;
    bool insecure, invalid_certs, invalid_hostnames;
  };
  // Rows with an empty or null "windows" fall back to Passive, and a null "pubkey" counts as left
  // out. The last row puts bad values under keys that are not read at those places: "endpoint"
  // holds an http address and a top-level "installMode" holds nonsense, yet decoding succeeds with
  // defaults.
  const Case cases[] = {
      {R"({"windows": {"installMode": "basicUi", "installerArgs": ["/D=x"]}})",
       InstallMode::BasicUi,
       {"/D=x"},
       false,
       false,
       false},
      {R"({"windows": {"install-mode": "quiet", "installer-args": ["/a", "/b"]}})",
       InstallMode::Quiet,
       {"/a", "/b"},
       false,
       false,
       false},
      {R"({"windows": {}})", InstallMode::Passive, {}, false, false, false},
      {R"({"windows": null, "pubkey": null})", InstallMode::Passive, {}, false, false, false},
      {R"({"dangerousInsecureTransportProtocol": true, "dangerousAcceptInvalidCerts": true,
           "dangerousAcceptInvalidHostnames": true})",
       InstallMode::Passive,
       {},
       true,
       true,
       true},
      {R"({"dangerous-insecure-transport-protocol": true, "dangerous-accept-invalid-certs": true,
           "dangerous-accept-invalid-hostnames": false})",
       InstallMode::Passive,
       {},
       true,
       true,
       false},
      {R"({"endpoint": ["http://misspelt.example/"], "installMode": "nonsense",
           "windows": {"mode": 3}})",
       InstallMode::Passive,
       {},
       false,
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto settings = decode(c.json);
    ASSERT_TRUE(settings) << settings.error();
    // No row has the key "endpoints", so a filled list would mean that the misspelt "endpoint" had
    // been read.
    EXPECT_TRUE(settings->endpoints.empty());
    EXPECT_EQ(settings->install_mode, c.mode);
    EXPECT_EQ(settings->installer_args, c.installer_args);
    EXPECT_EQ(settings->dangerous_insecure_transport_protocol, c.insecure);
    EXPECT_EQ(settings->dangerous_accept_invalid_certs, c.invalid_certs);
    EXPECT_EQ(settings->dangerous_accept_invalid_hostnames, c.invalid_hostnames);
  }
}

TEST(UpdaterSettingsTest, EndpointsMustBeHttpsUnlessInsecureTransportIsAllowed) {
  struct Case {
    std::string_view json;
    bool accepted;
  };
  // The scheme is compared without regard to case, and as a whole: "https-not" is refused although
  // it starts with https. One http entry refuses the list even after a good https entry. Either
  // spelling of the insecure flag lifts the rule when true; a false value leaves it in force.
  const Case cases[] = {
      {R"({"endpoints": ["https://u.example/latest.json"]})", true},
      {R"({"endpoints": ["HTTPS://U.example/latest.json"]})", true},
      {R"({"endpoints": ["Https://u.example/latest.json"]})", true},
      {R"({"endpoints": ["http://u.example/latest.json"]})", false},
      {R"({"endpoints": ["https://a.example/", "http://b.example/"]})", false},
      {R"({"endpoints": ["ftp://u.example/latest.json"]})", false},
      {R"({"endpoints": ["https-not://u.example/"]})", false},
      {R"({"endpoints": ["http://u.example/"], "dangerousInsecureTransportProtocol": true})", true},
      {R"({"endpoints": ["http://u.example/"], "dangerous-insecure-transport-protocol": true})",
       true},
      {R"({"endpoints": ["http://u.example/"], "dangerousInsecureTransportProtocol": false})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto settings = decode(c.json);
    if (c.accepted) {
      EXPECT_TRUE(settings) << settings.error();
    } else {
      ASSERT_FALSE(settings);
      EXPECT_EQ(settings.error(), kHttpsRule);
    }
  }
}

TEST(UpdaterSettingsTest, RefusesValuesThatDoNotDecode) {
  // Besides wrong JSON types, this holds addresses that do not parse and unknown install modes.
  // Mode names are case-sensitive: "passive" decodes, "Passive" does not. The insecure flag lifts
  // the scheme rule alone, so "not a url" is still refused with it.
  for (std::string_view json : {
           R"([])",
           R"({"endpoints": "https://u.example/latest.json"})",
           R"({"endpoints": [42]})",
           R"({"endpoints": ["latest.json"]})",
           R"({"endpoints": ["https://exa mple/latest.json"]})",
           R"({"endpoints": ["not a url"], "dangerousInsecureTransportProtocol": true})",
           R"({"pubkey": 7})",
           R"({"windows": []})",
           R"({"windows": {"installMode": "silent"}})",
           R"({"windows": {"installMode": "Passive"}})",
           R"({"windows": {"installMode": 1}})",
           R"({"windows": {"installerArgs": "/S"}})",
           R"({"windows": {"installerArgs": [1]}})",
           R"({"dangerousAcceptInvalidCerts": "yes"})",
       }) {
    SCOPED_TRACE(json);
    auto settings = decode(json);
    ASSERT_FALSE(settings);
    EXPECT_FALSE(settings.error().empty());
    // A text such as "latest.json" has no https scheme either, but must be reported as undecodable
    // and not as a breach of the https rule.
    EXPECT_NE(settings.error(), kHttpsRule);
  }
}

}  // namespace
}  // namespace quelm::updater
