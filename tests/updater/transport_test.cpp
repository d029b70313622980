#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "update_endpoint_test.hpp"
#include "updater/client.hpp"
#include "updater/settings.hpp"

namespace quelm::updater {
namespace {

using nlohmann::json;

const json kManifest = {
    {"version", "1.0.3"},
    {"platforms",
     {{"windows-x86_64", {{"url", "https://u.example/a.exe"}, {"signature", "c2ln"}}}}}};

using TransportTest = UpdateEndpointTest;

TEST_F(TransportTest, VerifiesTheCertificateChainAndHostNameUnlessToldOtherwise) {
  const auto& certificates = testing::test_certificates();
  struct Case {
    std::string_view name;
    const testing::ServerIdentity* identity;
    bool trust_test_ca;
    bool accept_invalid_certificates;
    bool accept_invalid_hostnames;
    bool accepted;
  };
  const Case cases[] = {
      {"trusted", &certificates.loopback, true, false, false, true},
      {"unknown authority", &certificates.loopback, false, false, false, false},
      {"unknown authority accepted", &certificates.loopback, false, true, false, true},
      {"other host name", &certificates.other_host, true, false, false, false},
      {"other host name accepted", &certificates.other_host, true, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_ = testing::UpdateServer::start_https(*c.identity);
    serve_manifest("/latest.json", kManifest);
    ClientSettings settings = settings_for({server_->url("/latest.json")});
    if (!c.trust_test_ca) settings.security.ca_file.clear();  // the system's store only
    settings.security.accept_invalid_certificates = c.accept_invalid_certificates;
    settings.security.accept_invalid_hostnames = c.accept_invalid_hostnames;
    auto offer = check(settings);
    if (c.accepted) {
      ASSERT_TRUE(offer) << offer.error();
      EXPECT_TRUE(*offer);
    } else {
      ASSERT_FALSE(offer);
      EXPECT_NE(offer.error(), "Could not fetch a valid release JSON from the remote");
      // Refused during the handshake: the request never reached the server.
      EXPECT_TRUE(server_->requests().empty());
    }
  }
}

TEST_F(TransportTest, PlainHttpEndpointsWorkOnlyWhenInsecureTransportIsAllowed) {
  auto plain = testing::UpdateServer::start_http();
  plain->serve("/latest.json", testing::Reply(200, kManifest.dump()));
  for (bool allowed : {false, true}) {
    SCOPED_TRACE(allowed);
    json section = {{"endpoints", {plain->url("/latest.json")}},
                    {"pubkey", key_.public_key_base64()},
                    {"dangerousInsecureTransportProtocol", allowed}};
    auto decoded = decode_updater_settings(nlohmann::ordered_json::parse(section.dump()));
    if (!allowed) {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(),
                "The configured updater endpoint must use a secure protocol like `https`.");
      continue;
    }
    ASSERT_TRUE(decoded) << decoded.error();
    auto offer = check(make_client_settings(*decoded, "QUELM Voraridaru",
                                            parse_semantic_version("1.0.2").value(), {"quelm"}));
    ASSERT_TRUE(offer) << offer.error();
    EXPECT_TRUE(*offer);
  }
}

TEST_F(TransportTest, RedirectsStayOnHttpsUnlessInsecureTransportIsAllowed) {
  auto plain = testing::UpdateServer::start_http();
  plain->serve("/latest.json", testing::Reply(200, kManifest.dump()));
  serve_manifest("/moved.json", kManifest);
  server_->serve("/to-https", testing::Reply(302, "", testing::BodyFraming::ContentLength,
                                             {{"Location", server_->url("/moved.json")}}));
  server_->serve("/to-http", testing::Reply(302, "", testing::BodyFraming::ContentLength,
                                            {{"Location", plain->url("/latest.json")}}));
  struct Case {
    std::string_view target;
    bool allow_plain_http;
    bool accepted;
  };
  const Case cases[] = {
      {"/to-https", false, true},
      {"/to-http", false, false},
      {"/to-http", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.target, c.allow_plain_http));
    ClientSettings settings = settings_for({server_->url(c.target)});
    settings.security.allow_plain_http_redirects = c.allow_plain_http;
    auto offer = check(settings);
    if (c.accepted) {
      ASSERT_TRUE(offer) << offer.error();
      EXPECT_TRUE(*offer);
    } else {
      ASSERT_FALSE(offer);
      EXPECT_NE(offer.error(), "Could not fetch a valid release JSON from the remote");
    }
  }
}

}  // namespace
}  // namespace quelm::updater
