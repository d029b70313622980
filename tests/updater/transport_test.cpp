#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "update_endpoint_test.hpp"
#include "updater/client.hpp"
#include "updater/settings.hpp"

namespace quelm::updater {
namespace {

using nlohmann::json;

// An entry for each program, since one case takes the client settings of this build.
const json kManifest = {
    {"version", "1.0.3"},
    {"platforms",
     {{"windows-x86_64", {{"url", "https://u.example/a.exe"}, {"signature", "c2ln"}}},
      {"linux-x86_64", {{"url", "https://u.example/a.tar"}, {"signature", "c2ln"}}}}}};

using TransportTest = UpdateEndpointTest;

TEST_F(TransportTest, VerifiesTheCertificateChainAndHostNameUnlessToldOtherwise) {
  const auto& certificates = testing::test_certificates();
  struct Case {
    std::string_view name;
    const testing::ServerIdentity* identity;
    bool accept_invalid_certificates;
    bool accept_invalid_hostnames;
    bool accepted;
  };
  // The unknown authority is trusted neither by the system's store nor by the test's CA file.
  const Case cases[] = {
      {"trusted", &certificates.loopback, false, false, true},
      {"unknown authority", &certificates.unknown_authority, false, false, false},
      {"unknown authority accepted", &certificates.unknown_authority, true, false, true},
      {"other host name", &certificates.other_host, false, false, false},
      {"other host name accepted", &certificates.other_host, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_ = testing::UpdateServer::start_https(*c.identity);
    serve_manifest("/latest.json", kManifest);
    ClientSettings settings = settings_for({server_->url("/latest.json")});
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
    auto offer = check(make_client_settings(
        *decoded, "QUELM Voraridaru", semver::parse_semantic_version("1.0.2").value(), {"quelm"}));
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
  server_->serve("/relative", testing::Reply(307, "", testing::BodyFraming::ContentLength,
                                             {{"Location", "moved.json"}}));
  server_->serve("/loop", testing::Reply(301, "", testing::BodyFraming::ContentLength,
                                         {{"Location", "/loop"}}));
  struct Case {
    std::string_view target;
    bool allow_plain_http;
    bool accepted;
  };
  const Case cases[] = {
      {"/to-https", false, true}, {"/relative", false, true}, {"/to-http", false, false},
      {"/to-http", true, true},   {"/loop", true, false},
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
  // A loop is followed ten times, then given up: the first request and ten redirects.
  const auto requests = server_->requests();
  EXPECT_EQ(std::ranges::count(requests, "/loop", &testing::RecordedRequest::target), 11);
}

TEST_F(TransportTest, GivesUpOnAnExchangeThatOutlastsItsTimeout) {
  // A listener that never accepts: the connection completes in the kernel's queue and the request
  // is sent, but no reply ever comes.
  auto silent = testing::SilentListener::open();
  ClientSettings settings = settings_for({silent->url("/latest.json")});
  settings.timeout = std::chrono::milliseconds(1500);
  auto offer = check(settings);
  ASSERT_FALSE(offer);
  EXPECT_NE(offer.error(), "Could not fetch a valid release JSON from the remote");
}

TEST_F(TransportTest, SendsThroughTheGivenProxy) {
  // The address asked for refuses connections: only a request through the proxy, which names
  // that address in its request line, can succeed. It names the host unlike the proxy's address,
  // since Wine's WinHTTP takes a proxy on the very same host name for no proxy.
  auto proxy = testing::UpdateServer::start_http();
  const std::string wanted =
      fmt::format("http://localhost:{}/latest.json", testing::refused_loopback_port());
  proxy->serve(wanted, testing::Reply(200, kManifest.dump()));
  for (bool through_proxy : {false, true}) {
    SCOPED_TRACE(through_proxy);
    ClientSettings settings = settings_for({wanted});
    if (through_proxy) settings.proxy = proxy->url("");
    auto offer = check(settings);
    if (through_proxy) {
      ASSERT_TRUE(offer) << offer.error();
      EXPECT_TRUE(*offer);
    } else {
      ASSERT_FALSE(offer);
    }
  }
  const auto requests = proxy->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, wanted);
}

// Without a proxy of its own, the client takes the system's: on Windows the user's Internet
// settings, elsewhere the usual proxy variables. A loopback host never goes through it. The
// update server is named once by a name that only the proxy can reach (it tunnels every CONNECT
// to loopback), and once by its loopback names, which must not reach the proxy at all.
TEST_F(TransportTest, GoesThroughTheSystemProxyExceptToLoopback) {
  const auto proxy = testing::ConnectProxy::start();
  const testing::SystemProxySetting setting(fmt::format("127.0.0.1:{}", proxy->port()));
  serve_manifest("/latest.json", kManifest);
  struct Case {
    std::string host;
    bool through_proxy;
  };
  const Case cases[] = {
      {"updates.test", true},
      {"127.0.0.1", false},
      {"localhost", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const std::size_t before = proxy->targets().size();
    const std::string url = fmt::format("https://{}:{}/latest.json", c.host, server_->port());
    // Wine's WinHTTP writes the whole address in the request line inside the tunnel too, which
    // a server must take as the same target.
    serve_manifest(url, kManifest);
    ClientSettings settings = settings_for({url});
    // The certificate names the loopback server, not these names; the tunnel is what is tested.
    settings.security.accept_invalid_hostnames = true;
    auto offer = check(settings);
    const auto targets = proxy->targets();
    ASSERT_TRUE(offer) << offer.error()
                       << "; the proxy saw: " << fmt::format("{}", fmt::join(targets, ", "))
                       << "; the server saw: "
                       << (server_->requests().empty() ? "" : server_->requests().back().target);
    EXPECT_TRUE(*offer);
    if (c.through_proxy) {
      ASSERT_EQ(targets.size(), before + 1);
      EXPECT_EQ(targets.back(), fmt::format("{}:{}", c.host, server_->port()));
    } else {
      EXPECT_EQ(targets.size(), before);
    }
  }
}

TEST_F(TransportTest, SendsExtraHeadersAsGivenAndRefusesOnesThatWouldSplitTheRequest) {
  serve_manifest("/latest.json", kManifest);
  struct Case {
    std::string_view name;
    HttpHeader header;
    bool accepted;
  };
  const Case cases[] = {
      {"plain", {"X-Channel", "stable"}, true},
      {"empty value", {"X-Empty", ""}, true},
      {"line break in the value", {"X-Channel", "stable\r\nX-Injected: 1"}, false},
      {"colon in the name", {"X-Channel: stable\r\nX", "1"}, false},
      {"empty name", {"", "1"}, false},
      {"NUL in the value", {"X-Channel", std::string("a\0b", 3)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server_->requests().size();
    ClientSettings settings = settings_for({server_->url("/latest.json")});
    settings.extra_headers = {c.header};
    auto offer = check(settings);
    const auto requests = server_->requests();
    if (c.accepted) {
      ASSERT_TRUE(offer) << offer.error();
      ASSERT_EQ(requests.size(), before + 1);
      EXPECT_EQ(requests.back().header(c.header.name), c.header.value);
    } else {
      ASSERT_FALSE(offer);
      EXPECT_TRUE(offer.error().starts_with("invalid HTTP header")) << offer.error();
      EXPECT_EQ(requests.size(), before);
    }
  }
}

}  // namespace
}  // namespace quelm::updater
