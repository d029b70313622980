/*
 * Runs the update check against a local HTTPS server and looks both at the result and at the
 * requests the server recorded. A test serves a manifest, builds settings that point at it and
 * calls check(). The result has two layers: an error when the check failed, otherwise an optional
 * that is empty when there is no update. Tests therefore assert the outer layer before they look
 * into the inner one.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "update_endpoint_test.hpp"
#include "updater/client.hpp"

namespace quelm::updater {
namespace {

using nlohmann::json;

// The general error, expected when no endpoint gave a manifest and no more telling error was
// remembered.
constexpr std::string_view kNoValidRelease = "Could not fetch a valid release JSON from the remote";

// The signature is the same in every entry, so the tests tell which entry was chosen by its URL.
json entry(std::string_view url) { return {{"url", url}, {"signature", "c2lnbmF0dXJl"}}; }

json platforms_manifest(std::string_view version) {
  return {{"version", version},
          {"platforms", {{"windows-x86_64", entry("https://u.example/quelm-setup.exe")}}}};
}

using CheckTest = UpdateEndpointTest;

TEST_F(CheckTest, OffersANewerReleaseWithEverythingTheDownloadNeeds) {
  // The second platform is there to be passed over: the offer must carry the URL of the Windows
  // entry.
  serve_manifest("/latest.json", {{"version", "1.0.3"},
                                  {"notes", "Arreglos"},
                                  {"pub_date", "2024-05-01T10:00:00Z"},
                                  {"platforms",
                                   {{"windows-x86_64", entry("https://u.example/setup.exe")},
                                    {"darwin-aarch64", entry("https://u.example/x.app.tar.gz")}}}});
  const ClientSettings settings = settings_for({server_->url("/latest.json")});
  auto offer = check(settings);
  ASSERT_TRUE(offer) << offer.error();
  ASSERT_TRUE(*offer);
  EXPECT_EQ((*offer)->version, "1.0.3");
  EXPECT_EQ((*offer)->current_version, "1.0.2");
  EXPECT_EQ((*offer)->notes, "Arreglos");
  EXPECT_EQ((*offer)->pub_date, "2024-05-01T10:00:00Z");
  EXPECT_EQ((*offer)->download_url, "https://u.example/setup.exe");
  EXPECT_EQ((*offer)->signature, "c2lnbmF0dXJl");
  // The offer carries the settings of the check along, so what follows can work from the offer
  // alone.
  EXPECT_EQ((*offer)->settings.app_name, "QUELM Voraridaru");
  EXPECT_EQ((*offer)->settings.public_key, settings.public_key);
  EXPECT_EQ((*offer)->settings.current_arguments, settings.current_arguments);

  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  // A missing header becomes an empty text, which then fails the searches below instead of being
  // dereferenced.
  const std::string user_agent = requests[0].header("User-Agent").value_or("");
  EXPECT_NE(user_agent.find("updater"), std::string::npos) << user_agent;
  EXPECT_NE(user_agent.find("1.0.2"), std::string::npos) << user_agent;
}

TEST_F(CheckTest, TheSinglePackageFormServesThisPlatform) {
  // This form has no platforms map: the URL and signature stand at the top level, and "name" takes
  // the place of "version". The absent notes and date must come out as empty optionals, not as
  // errors.
  serve_manifest(
      "/latest.json",
      {{"name", "1.0.3"}, {"url", "https://u.example/setup.exe"}, {"signature", "c2lnbmF0dXJl"}});
  auto offer = check(settings_for({server_->url("/latest.json")}));
  ASSERT_TRUE(offer) << offer.error();
  ASSERT_TRUE(*offer);
  EXPECT_EQ((*offer)->version, "1.0.3");
  EXPECT_EQ((*offer)->download_url, "https://u.example/setup.exe");
  EXPECT_FALSE((*offer)->notes);
  EXPECT_FALSE((*offer)->pub_date);
}

TEST_F(CheckTest, OffersOnlyVersionsThatRankAboveTheRunningOne) {
  struct Case {
    std::string_view manifest_version;
    std::string_view offered;  // empty: no update
  };
  // The running version is 1.0.2. A pre-release ranks below its own release, so 1.0.2-beta.1 is
  // older but 1.0.3-beta.1 is newer. Leading v's are dropped from the offered version. Build
  // metadata counts here, unlike in SemVer precedence: 1.0.2+7 ranks above 1.0.2.
  const Case cases[] = {
      {"1.0.2", ""},          {"1.0.3-beta.1", "1.0.3-beta.1"},
      {"1.0.2-beta.1", ""},   {"v1.0.3", "1.0.3"},
      {"vv2.0.0", "2.0.0"},   {"v1.0.2", ""},
      {"1.0.1", ""},          {"0.9.9", ""},
      {"1.0.2+7", "1.0.2+7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest_version);
    serve_manifest("/latest.json", platforms_manifest(c.manifest_version));
    auto offer = check(settings_for({server_->url("/latest.json")}));
    ASSERT_TRUE(offer) << offer.error();
    // No update is a success with an empty optional; the assertion above has already ruled out an
    // error.
    if (c.offered.empty()) {
      EXPECT_FALSE(*offer);
    } else {
      ASSERT_TRUE(*offer);
      EXPECT_EQ((*offer)->version, c.offered);
    }
  }
}

TEST_F(CheckTest, ChoosesThePlatformEntryBeforeComparingVersions) {
  struct Case {
    std::string_view name;
    json platforms;
    std::string_view version;
    std::string_view url;  // empty: the check fails
  };
  // The key with the installer kind wins over the plain one, and the entry of another kind is not
  // used in its place. The last row proves the order of the steps: version 1.0.2 is not newer, yet
  // the missing platform is still an error and not a quiet "no update".
  const Case cases[] = {
      {"plain key",
       {{"windows-x86_64", entry("https://u.example/plain.exe")}},
       "1.0.3",
       "https://u.example/plain.exe"},
      {"installer key first",
       {{"windows-x86_64", entry("https://u.example/plain.exe")},
        {"windows-x86_64-nsis", entry("https://u.example/nsis.exe")}},
       "1.0.3",
       "https://u.example/nsis.exe"},
      {"other installer only",
       {{"windows-x86_64-msi", entry("https://u.example/a.msi")}},
       "1.0.3",
       ""},
      {"missing platform, not newer",
       {{"linux-x86_64", entry("https://u.example/a.deb")}},
       "1.0.2",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve_manifest("/latest.json", {{"version", c.version}, {"platforms", c.platforms}});
    auto offer = check(settings_for({server_->url("/latest.json")}));
    if (c.url.empty()) {
      ASSERT_FALSE(offer);
      // The error lists the keys that were tried, in their order of preference.
      EXPECT_NE(offer.error().find("`windows-x86_64-nsis`, `windows-x86_64`"), std::string::npos)
          << offer.error();
    } else {
      ASSERT_TRUE(offer) << offer.error();
      ASSERT_TRUE(*offer);
      EXPECT_EQ((*offer)->download_url, c.url);
    }
  }
}

// The Linux program's client: target linux and no installer kind, so only linux-x86_64 serves.
TEST_F(CheckTest, TheLinuxProgramTakesOnlyLinuxEntries) {
  struct Case {
    std::string_view name;
    json manifest;
    std::string_view url;  // empty: the check fails, so no update is offered
  };
  // The last row has an entry for Linux, but under a key with an installer kind. With no kind set,
  // that key is not tried, so the check fails.
  const Case cases[] = {
      {"beside the Windows entries",
       {{"version", "1.0.3"},
        {"platforms",
         {{"windows-x86_64-nsis", entry("https://u.example/nsis.exe")},
          {"windows-x86_64", entry("https://u.example/plain.exe")},
          {"linux-x86_64", entry("https://u.example/quelm.deb")}}}},
       "https://u.example/quelm.deb"},
      {"Windows entries only",
       {{"version", "1.0.3"},
        {"platforms",
         {{"windows-x86_64-nsis", entry("https://u.example/nsis.exe")},
          {"windows-x86_64", entry("https://u.example/plain.exe")}}}},
       ""},
      {"an installer kind this build does not have",
       {{"version", "1.0.3"}, {"platforms", {{"linux-x86_64-deb", entry("https://u/a.deb")}}}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve_manifest("/latest.json", c.manifest);
    ClientSettings settings = settings_for({server_->url("/latest.json")});
    // These two settings decide the keys that are looked up; the rest of the settings stay as in
    // the Windows tests.
    settings.target = "linux";
    settings.package_kind = PackageKind::Unknown;
    auto offer = check(settings);
    if (c.url.empty()) {
      ASSERT_FALSE(offer);
      EXPECT_NE(offer.error().find("`linux-x86_64`"), std::string::npos) << offer.error();
      // Windows keys must not appear even when the manifest holds them: the text names what was
      // looked for, not what was found.
      EXPECT_EQ(offer.error().find("windows"), std::string::npos) << offer.error();
    } else {
      ASSERT_TRUE(offer) << offer.error();
      ASSERT_TRUE(*offer);
      EXPECT_EQ((*offer)->download_url, c.url);
    }
  }
}

TEST_F(CheckTest, RefusesABadPublicationDate) {
  json manifest = platforms_manifest("1.0.3");
  // The date has a space where the T belongs and no offset from UTC. The version and platform are
  // usable, yet the whole check fails.
  manifest["pub_date"] = "2024-05-01 10:00";
  serve_manifest("/latest.json", manifest);
  auto offer = check(settings_for({server_->url("/latest.json")}));
  ASSERT_FALSE(offer);
  // Only the start of the text is fixed; the detail after it is left open.
  EXPECT_TRUE(offer.error().starts_with("invalid value for `pub_date`: ")) << offer.error();
}

TEST_F(CheckTest, TriesTheEndpointsInOrder) {
  // A full URL on a port that refuses connections, for the case in which an endpoint cannot be
  // reached at all.
  const std::string refused =
      fmt::format("https://127.0.0.1:{}/latest.json", testing::refused_loopback_port());

  struct Case {
    std::string_view name;
    std::vector<std::string> targets;    // on the test server, or the refused address
    std::string_view outcome;            // "offer", "none", or the error text (prefix with "...")
    std::vector<std::string> requested;  // targets the server saw, in order
  };
  // A failed status, a refused connection or a manifest without a URL moves the check on to the
  // next endpoint; a 204 or a body that is not JSON ends it. For "/no-url.json" then "/missing",
  // the 404 does not replace the remembered error about the URL. If a good manifest follows
  // instead, the offer wins and the error is dropped.
  const Case cases[] = {
      {"500 then a manifest", {"/500", "/good.json"}, "offer", {"/500", "/good.json"}},
      {"204 ends the check", {"/204", "/good.json"}, "none", {"/204"}},
      {"404 everywhere",
       {"/missing", "/also-missing"},
       kNoValidRelease,
       {"/missing", "/also-missing"}},
      {"a bad manifest is remembered",
       {"/no-url.json", "/missing"},
       "the `url` field was not set on the updater response",
       {"/no-url.json", "/missing"}},
      {"and forgotten after a good one",
       {"/no-url.json", "/good.json"},
       "offer",
       {"/no-url.json", "/good.json"}},
      {"a connection error is remembered", {refused, "/missing"}, "...connect", {"/missing"}},
      {"a body that is not JSON ends the check",
       {"/not-json", "/good.json"},
       "...parse error",
       {"/not-json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case, so that its record holds this case's requests only.
    server_ = testing::UpdateServer::start_https(testing::test_certificates().loopback);
    // The paths "/missing" and "/also-missing" are left unserved on purpose, which makes them the
    // 404 cases.
    serve_manifest("/good.json", platforms_manifest("1.0.3"));
    server_->serve("/204", testing::Reply(204));
    server_->serve("/500", testing::Reply(500, "{}"));
    serve_manifest("/no-url.json", {{"version", "1.0.3"}, {"signature", "c2ln"}});
    server_->serve("/not-json", testing::Reply(200, "<html>"));
    std::vector<std::string> endpoints;
    for (const std::string& target : c.targets) {
      // Targets that start with a slash get the address of the server just started, so this must
      // come after the restart. The refused address is already complete and passes through
      // unchanged.
      endpoints.push_back(target.starts_with("/") ? server_->url(target) : target);
    }
    auto offer = check(settings_for(endpoints));
    if (c.outcome == "offer") {
      ASSERT_TRUE(offer) << offer.error();
      EXPECT_TRUE(*offer);
    } else if (c.outcome == "none") {
      ASSERT_TRUE(offer) << offer.error();
      EXPECT_FALSE(*offer);
    } else if (c.outcome.starts_with("...")) {
      // The three dots mark a partial match and are cut off before the search: "...connect" looks
      // for "connect" anywhere in the error.
      ASSERT_FALSE(offer);
      EXPECT_NE(offer.error().find(c.outcome.substr(3)), std::string::npos) << offer.error();
      // The specific error must have been kept, not replaced by the general one.
      EXPECT_NE(offer.error(), kNoValidRelease);
    } else {
      ASSERT_FALSE(offer);
      EXPECT_EQ(offer.error(), c.outcome);
    }
    std::vector<std::string> requested;
    for (const auto& request : server_->requests()) requested.push_back(request.target);
    // Comparing the whole list checks the order and also that nothing was asked after the check
    // ended. The refused address is not in it, since that request never reached this server.
    EXPECT_EQ(requested, c.requested);
  }
}

TEST_F(CheckTest, ExpandsPlaceholdersInTheEndpoint) {
  struct Case {
    std::string_view current_version;
    std::string_view expected_target;
  };
  // The plus sign must arrive as %2B, while the dots stay as they are.
  const Case cases[] = {
      {"1.0.2", "/1.0.2/latest.json?target=windows&arch=x86_64"},
      {"1.0.2+7", "/1.0.2%2B7/latest.json?target=windows&arch=x86_64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current_version);
    // A new server starts with an empty record, so the single request counted below belongs to
    // this case.
    server_ = testing::UpdateServer::start_https(testing::test_certificates().loopback);
    // The manifest is served only at the expanded target, so a placeholder left in place or filled
    // in wrongly would find no manifest.
    serve_manifest(std::string(c.expected_target), platforms_manifest("1.0.3"));
    auto offer = check(settings_for(
        {server_->url("/{{current_version}}/latest.json?target={{target}}&arch={{arch}}")},
        c.current_version));
    ASSERT_TRUE(offer) << offer.error();
    EXPECT_TRUE(*offer);
    ASSERT_EQ(server_->requests().size(), 1u);
    EXPECT_EQ(server_->requests()[0].target, c.expected_target);
  }
}

TEST_F(CheckTest, KeepsAnAcceptHeaderOfTheExtraHeaders) {
  serve_manifest("/latest.json", platforms_manifest("1.0.3"));
  ClientSettings settings = settings_for({server_->url("/latest.json")});
  // The name is in lower case on purpose: it must replace the default Accept header although the
  // spelling differs.
  settings.extra_headers = {{"accept", "application/vnd.quelm+json"}, {"X-Channel", "stable"}};
  auto offer = check(settings);
  ASSERT_TRUE(offer) << offer.error();
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Accept"), "application/vnd.quelm+json");
  EXPECT_EQ(requests[0].header("X-Channel"), "stable");
  // Looking up a header by name yields one value and could hide a second header, so the raw list
  // is counted.
  int accept_headers = 0;
  for (const auto& [name, value] : requests[0].headers) {
    if (name == "Accept" || name == "accept") ++accept_headers;
  }
  EXPECT_EQ(accept_headers, 1);
}

// A manifest is a few kilobytes: one announced or found larger than the limit is refused as soon
// as that is known, whatever its framing, and the check ends with that error.
TEST_F(CheckTest, RefusesAManifestAboveItsLimit) {
  const std::string refused = "Update manifest refused: larger than 1024 KiB";
  const json small = platforms_manifest("1.0.3");
  // Spaces are JSON's own padding: this manifest is valid and just under the limit.
  const std::string padded =
      small.dump() + std::string(kManifestLimit - small.dump().size() - 1, ' ');
  // 64 MiB, which is 64 times the 1024 KiB named in the error.
  constexpr std::uint64_t kSent = std::uint64_t{64} << 20;
  // Builds a reply whose body starts with "{" and goes on with the filler. The announced length is
  // set apart from the amount sent, so a reply can claim more than it delivers.
  const auto with_filler = [](testing::BodyFraming framing,
                              std::optional<std::uint64_t> announced) {
    testing::Reply reply(200, "{", framing);
    reply.filler = kSent;
    reply.announced_length = announced;
    return reply;
  };
  struct Case {
    std::string_view name;
    testing::Reply reply;
    std::string_view error;  // empty: an offer
  };
  // The first two framings announce no length, so the excess shows only while reading. The third
  // announces 10 GiB but has only 64 MiB of filler. The last two guard the other side: a limit
  // that is too strict, or counts chunk framing as content, would refuse them.
  const Case cases[] = {
      {"chunked, without end", with_filler(testing::BodyFraming::Chunked, std::nullopt), refused},
      {"until the connection closes",
       with_filler(testing::BodyFraming::CloseDelimited, std::nullopt), refused},
      {"ten gigabytes announced",
       with_filler(testing::BodyFraming::ContentLength, std::uint64_t{10} << 30), refused},
      {"just under the limit", testing::Reply(200, padded), ""},
      {"just under the limit, chunked", testing::Reply(200, padded, testing::BodyFraming::Chunked),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One server serves every case here, since this test does not look at the recorded requests.
    server_->serve("/latest.json", c.reply);
    auto offer = check(settings_for({server_->url("/latest.json")}));
    if (c.error.empty()) {
      ASSERT_TRUE(offer) << offer.error();
      EXPECT_TRUE(*offer);
    } else {
      ASSERT_FALSE(offer);
      EXPECT_EQ(offer.error(), c.error);
    }
  }
}

// A server that never goes quite silent cannot hold a check beyond its time limit, across all the
// endpoints together: here each endpoint stalls in the middle of its manifest, and the stall
// limit is far longer than the check's.
TEST_F(CheckTest, BoundsTheWholeCheckInTime) {
  server_->serve("/latest.json", testing::Reply(200, platforms_manifest("1.0.3").dump(),
                                                testing::BodyFraming::Stalls));
  // The same URL is listed twice, so that going on to the second endpoint would show as a second
  // request.
  ClientSettings settings =
      settings_for({server_->url("/latest.json"), server_->url("/latest.json")});
  // With 60 seconds for a stall and 2 for the check, only the limit of the check can explain an
  // early end.
  settings.stall_limit = std::chrono::seconds(60);
  settings.check_time_limit = std::chrono::seconds(2);
  // The steady clock is not moved by changes to the system time.
  const auto start = std::chrono::steady_clock::now();
  auto offer = check(settings);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(offer);
  EXPECT_EQ(offer.error(), "The update check took longer than 2 seconds");
  // The bound leaves a slow machine ample room beyond the 2 seconds, yet stays well below the
  // stall limit of 60, so waiting for a stall to run out would fail.
  EXPECT_LT(waited, std::chrono::seconds(30));
  // Running out of time ends the whole check: the second endpoint is not tried.
  EXPECT_EQ(server_->requests().size(), 1u);
}

}  // namespace
}  // namespace quelm::updater
