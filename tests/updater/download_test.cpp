/*
 * Drives the updater's download path against local test servers. The fixture makes one package and
 * its signature, builds an offer pointing at the server, and records what the progress and finish
 * callbacks report. Most tests call `download`, which returns the package in memory; the last
 * calls `download_and_install`, which writes to a file and launches it through a replaceable
 * environment. A reply must be served before the download that asks for it, and the recorded state
 * is reset by each `download_recording`.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include "update_endpoint_test.hpp"
#include "updater/client.hpp"
#include "updater/install.hpp"
#include "updater/minisign.hpp"

namespace quelm::updater {
namespace {

class DownloadTest : public UpdateEndpointTest {
 protected:
  void SetUp() override {
    UpdateEndpointTest::SetUp();
    // The fixed seed gives the same package on every run, so a failure can be repeated.
    std::mt19937 random(11);
    // 700 * 1024 + 3 is 716803 bytes: enough for the body to arrive in several reads, and an odd
    // length, so that a last part shorter than a round buffer size is covered too.
    package_.resize(700 * 1024 + 3);
    for (char& c : package_) c = static_cast<char>(random());
    signature_ = sign(package_);
  }

  // Builds the offer by hand instead of through `check`, so no manifest request is made and the
  // server's request list holds the package request alone. Tests change single fields of the
  // returned copy.
  UpdateOffer offer_for(std::string_view target, std::string signature) const {
    UpdateOffer offer;
    offer.version = "1.0.3";
    offer.current_version = "1.0.2";
    offer.download_url = server_->url(target);
    offer.signature = std::move(signature);
    offer.settings = settings_for({server_->url("/latest.json")});
    return offer;
  }

  // Downloads, recording what the callbacks saw.
  Result<PackageBytes> download_recording(const UpdateOffer& offer) {
    // Table tests call this once per row, so the record starts empty each time; otherwise
    // `received()` would add up the bytes of earlier rows.
    chunks_.clear();
    finished_ = 0;
    return download(
        offer,
        [this](std::size_t length, std::optional<std::uint64_t> total) {
          chunks_.push_back({length, total});
          // The finish callback has to come after the last part. A part reported later would find
          // `finished_` at 1 and fail here.
          EXPECT_EQ(finished_, 0);
        },
        [this] { ++finished_; });
  }

  // Adds up the part lengths, which for a complete download equals the package size. After a
  // failure it tells how much was reported before the download stopped.
  std::uint64_t received() const {
    std::uint64_t sum = 0;
    for (const auto& [length, total] : chunks_) sum += length;
    return sum;
  }

  std::string package_;
  std::string signature_;
  // One entry for each progress call: the length of that part, and the total announced with it,
  // which is empty when the length is unknown.
  std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> chunks_;
  int finished_ = 0;
};

std::string as_text(const PackageBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST_F(DownloadTest, GivesTheVerifiedPackageAndReportsProgress) {
  server_->serve("/quelm-setup.exe", testing::Reply(200, package_));
  auto bytes = download_recording(offer_for("/quelm-setup.exe", signature_));
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(as_text(*bytes), package_);
  EXPECT_EQ(bytes->capacity(), package_.size());  // reserved once from Content-Length
  EXPECT_FALSE(chunks_.empty());
  EXPECT_EQ(received(), package_.size());
  // The total is repeated with each part and is the full size, not what remains.
  for (const auto& [length, total] : chunks_) EXPECT_EQ(total, package_.size());
  EXPECT_EQ(finished_, 1);

  const auto requests = server_->requests();
  // Stops the test here if the count is wrong, because the lines below index into the list.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/quelm-setup.exe");
  EXPECT_EQ(requests[0].header("Accept"), "application/octet-stream");
  EXPECT_NE(requests[0].header("User-Agent").value_or("").find("updater/1.0.2"), std::string::npos);
}

TEST_F(DownloadTest, FetchesTheManifestsAddressInItsNormalisedForm) {
  // Backslashes, a space and a tab that the URL parser reads as a path (with the tab dropped),
  // and that an HTTP library reading the text by its own rules would fetch elsewhere, or refuse.
  serve_manifest("/latest.json", {{"version", "1.0.3"},
                                  {"url", server_->url("\\dl\\./quelm\tsetup 1.0.3.exe")},
                                  {"signature", signature_}});
  // The manifest's `\dl\./quelm<tab>setup 1.0.3.exe` becomes this path: backslashes turn into
  // slashes, the `./` segment disappears, the tab is dropped and the space becomes `%20`. Only
  // this form is served, so a request in another spelling would not get the package.
  server_->serve("/dl/quelmsetup%201.0.3.exe", testing::Reply(200, package_));
  auto offer = check(settings_for({server_->url("/latest.json")}));
  ASSERT_TRUE(offer) << offer.error();
  // Two layers: the outer result says whether the check worked, the inner optional whether it
  // found an update. Both must hold before `**offer` is read.
  ASSERT_TRUE(*offer);
  EXPECT_EQ((*offer)->download_url, server_->url("/dl/quelmsetup%201.0.3.exe"));

  auto bytes = download_recording(**offer);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(as_text(*bytes), package_);
  const auto requests = server_->requests();
  // The manifest request comes first and the package request second, hence index 1 below.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/dl/quelmsetup%201.0.3.exe");
}

TEST_F(DownloadTest, AnnouncesATotalOnlyForAValidContentLength) {
  struct Case {
    std::string_view name;
    testing::BodyFraming framing;
    std::vector<std::pair<std::string, std::string>> headers;
    bool total_known;
  };
  // The last row sends `716803x` as its length and marks the end of the body by closing the
  // connection. The download must still succeed, with the total reported as unknown rather than as
  // the digits before the letter.
  const Case cases[] = {
      {"Content-Length", testing::BodyFraming::ContentLength, {}, true},
      {"no length", testing::BodyFraming::CloseDelimited, {}, false},
      {"chunked", testing::BodyFraming::Chunked, {}, false},
      {"letters in the length",
       testing::BodyFraming::CloseDelimited,
       {{"Content-Length", std::to_string(package_.size()) + "x"}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->serve("/p.exe", testing::Reply(200, package_, c.framing, c.headers));
    auto bytes = download_recording(offer_for("/p.exe", signature_));
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(as_text(*bytes), package_);
    EXPECT_EQ(received(), package_.size());
    EXPECT_EQ(finished_, 1);
    for (const auto& [length, total] : chunks_) {
      EXPECT_EQ(total,
                c.total_known ? std::optional<std::uint64_t>(package_.size()) : std::nullopt);
    }
  }
}

TEST_F(DownloadTest, FailsOnStatusesOutsideSuccess) {
  // The failure text joins the number with its standard reason phrase; 599 has none, so a
  // placeholder stands in. 304 is refused like the error statuses, since it is outside the success
  // range as well.
  const std::pair<int, std::string_view> cases[] = {
      {404, "Download request failed with status: 404 Not Found"},
      {500, "Download request failed with status: 500 Internal Server Error"},
      {304, "Download request failed with status: 304 Not Modified"},
      {599, "Download request failed with status: 599 <unknown status code>"},
  };
  for (const auto& [status, text] : cases) {
    SCOPED_TRACE(status);
    // The body is the valid package with a matching signature, so the status alone can be the
    // reason for the failure.
    server_->serve("/p.exe", testing::Reply(status, package_));
    auto bytes = download_recording(offer_for("/p.exe", signature_));
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), text);
    EXPECT_EQ(finished_, 0);
  }
}

TEST_F(DownloadTest, FailsWhenTheServerClosesMidBody) {
  // Dropped, or closed in good order: either way less arrived than the length announced.
  for (const auto framing : {testing::BodyFraming::CutShort, testing::BodyFraming::EndsEarly}) {
    SCOPED_TRACE(static_cast<int>(framing));
    server_->serve("/p.exe", testing::Reply(200, package_, framing));
    auto bytes = download_recording(offer_for("/p.exe", signature_));
    ASSERT_FALSE(bytes);
    // Only the presence of a text is required, because the two ways of ending the connection need
    // not be described alike.
    EXPECT_FALSE(bytes.error().empty());
    EXPECT_EQ(finished_, 0);
  }
}

TEST_F(DownloadTest, FailsWhenTheServerGoesSilent) {
  // The program waits a minute; here the limit is short. Each case fails with the stall text once
  // the limit has passed, and well before the test's own time limit (Wine included).
  constexpr auto kStallLimit = std::chrono::seconds(2);
  constexpr auto kComesWithin = std::chrono::seconds(30);
  // Opened before the table, because the first row takes its address. It accepts the role of a
  // server that gives no response head at all.
  const auto silent = testing::SilentListener::open();
  struct Case {
    std::string_view name;
    std::string url;
    bool part_of_the_body;
  };
  const Case cases[] = {
      {"before the response head", silent->url("/p.exe"), false},
      {"in the middle of the body", server_->url("/p.exe"), true},
  };
  // One reply is enough for the whole table: only the second row fetches from this server, while
  // the first goes to the silent listener.
  server_->serve("/p.exe", testing::Reply(200, package_, testing::BodyFraming::Stalls));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateOffer offer = offer_for("/p.exe", signature_);
    // `offer_for` always points at the fixture's server, so the row's own address replaces it.
    offer.download_url = c.url;
    offer.settings.stall_limit = kStallLimit;
    // The silent listener speaks plain http, as a build that allows insecure transport may.
    offer.settings.security.allow_plain_http_redirects = true;
    // The steady clock is used because a change of the system time during the wait would distort
    // the measured span.
    const auto start = std::chrono::steady_clock::now();
    auto bytes = download_recording(offer);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), "Download stalled: nothing received for 2 seconds");
    // Allows for timers that fire slightly early: with a limit of 2 seconds, a wait of 1.95
    // seconds still passes.
    EXPECT_GE(waited, kStallLimit - std::chrono::milliseconds(50));
    EXPECT_LT(waited, kComesWithin);
    // Half the body was sent; a client that reads in large parts may not have handed all of it
    // on when the stall ended the download.
    if (c.part_of_the_body) {
      EXPECT_GT(received(), 0u);
      // Half of 716803 rounds down to 358401, the most that may have been reported when the stall
      // began.
      EXPECT_LE(received(), package_.size() / 2);
    } else {
      EXPECT_EQ(received(), 0u);
    }
    EXPECT_EQ(finished_, 0);
  }
}

TEST_F(DownloadTest, VerifiesTheSignature) {
  testing::SigningKey other_key = testing::make_signing_key(folder_.path(), "other");
  std::string changed = package_;
  // Flipping one bit with XOR guarantees that the byte differs whatever its value was, and keeps
  // the length, so only the signature check can notice the change.
  changed[package_.size() / 3] ^= 0x20;
  struct Case {
    std::string_view name;
    std::string served;
    std::string signature;
    std::string_view error;  // empty: accepted
  };
  // Each failing row breaks one thing and has its own text, so a package that was changed can be
  // told apart from one that was signed with a different key.
  const Case cases[] = {
      {"legacy signature", package_, sign(package_, nullptr, testing::SignatureFormat::Legacy), ""},
      {"changed by one byte", changed, signature_, "The signature verification failed"},
      {"signed with another key", package_, sign(package_, &other_key),
       "The signature was created with a different key than the one provided"},
      {"signature not base64", package_, "%%%%", "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->serve("/p.exe", testing::Reply(200, c.served));
    auto bytes = download_recording(offer_for("/p.exe", c.signature));
    if (c.error.empty()) {
      ASSERT_TRUE(bytes) << bytes.error();
      // The `...` entry is a marker, not an expected text: the decoder's exact wording is left
      // open and only the mention of base64 is required.
      EXPECT_EQ(as_text(*bytes), package_);
    } else if (c.error == "...") {
      ASSERT_FALSE(bytes);
      EXPECT_NE(bytes.error().find("base64"), std::string::npos) << bytes.error();
    } else {
      ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.error(), c.error);
    }
  }
}

TEST_F(DownloadTest, KeepsAnAcceptHeaderOfTheExtraHeaders) {
  server_->serve("/p.exe", testing::Reply(200, package_));
  UpdateOffer offer = offer_for("/p.exe", signature_);
  // A header set in the settings takes the place of the default `application/octet-stream` that a
  // plain download sends.
  offer.settings.extra_headers = {{"Accept", "application/x-msdownload"}};
  auto bytes = download_recording(offer);
  ASSERT_TRUE(bytes) << bytes.error();
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(server_->requests()[0].header("Accept"), "application/x-msdownload");
}

// Before fetching anything, a download refuses a plain http address (unless the build allows
// insecure transport) and a signature that names another version than the offered one; a legacy
// signature is refused for a package larger than it is checked for.
TEST_F(DownloadTest, RefusesWhatItMustNotFetchOrAccept) {
  // A second server without TLS. Both serve the same path, so the address in the row decides which
  // of them is asked.
  auto plain = testing::UpdateServer::start_http();
  plain->serve("/p.exe", testing::Reply(200, package_));
  const std::string legacy = sign(package_, nullptr, testing::SignatureFormat::Legacy);
  // Signs the same package with a chosen comment. The version is read from the comment's
  // `version:` field, so the rows differ in that text and not in the package.
  const auto signed_as = [&](std::string_view comment) {
    return sign(package_, nullptr, testing::SignatureFormat::Prehashed, comment);
  };
  const std::string older = "The package is signed as version 1.0.2, not as the offered 1.0.3";
  const std::string legacy_limit =
      "The package is larger than 64 MiB, the most that a legacy signature is checked for; sign "
      "it with a prehashed signature";
  struct Case {
    std::string_view name;
    std::string url;
    bool insecure_transport;
    std::string signature;
    testing::Reply reply;
    std::string error;  // empty: accepted
    bool fetched;       // whether the package was asked for at all
  };
  // Announces a length that the body does not have. The limit must act on the announcement, before
  // that many bytes could arrive.
  const auto announcing = [&](std::uint64_t length) {
    testing::Reply reply(200, package_);
    reply.announced_length = length;
    return reply;
  };
  // Chunked replies announce no length, so the limit has to be found by counting. For 64 MiB plus
  // one byte, 67108865, the filler is 67108865 - 716803 = 66392062 bytes after the package.
  const auto chunked_past = [&](std::uint64_t length) {
    testing::Reply reply(200, package_, testing::BodyFraming::Chunked);
    reply.filler = length - package_.size();
    return reply;
  };
  const std::string https = server_->url("/p.exe");
  const std::string http = plain->url("/p.exe");
  const std::string refused = "The update package address must use a secure protocol like `https`.";
  // `fetched` separates the two kinds of refusal. The address and the signed version can be judged
  // from the offer alone, so nothing is requested; the legacy limit depends on the size of the
  // response, so one request is made. A leading `v` in the signed version is accepted, and a
  // signature that names no version passes.
  const Case cases[] = {
      {"http address", http, false, signature_, testing::Reply(200, package_), refused, false},
      {"http address, insecure transport allowed", http, true, signature_,
       testing::Reply(200, package_), "", true},
      {"signed as an older version", https, false,
       signed_as("timestamp:1700000000\tfile:quelm-voraridaru-1.0.2-setup.exe\tversion:1.0.2"),
       testing::Reply(200, package_), older, false},
      {"signed as the offered version", https, false,
       signed_as("timestamp:1700000000\tfile:quelm-voraridaru-1.0.3-setup.exe\tversion:1.0.3"),
       testing::Reply(200, package_), "", true},
      {"signed as the offered version with a v", https, false, signed_as("version:v1.0.3"),
       testing::Reply(200, package_), "", true},
      {"signed as a version that is no version", https, false, signed_as("version:latest"),
       testing::Reply(200, package_),
       "The package is signed as version latest, not as the offered 1.0.3", false},
      {"signed without a version", https, false, signature_, testing::Reply(200, package_), "",
       true},
      {"legacy, announced beyond its limit", https, false, legacy,
       announcing(std::uint64_t{10} << 30), legacy_limit, true},
      {"legacy, chunked past its limit", https, false, legacy,
       chunked_past(kLegacySignatureLimit + 1), legacy_limit, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both servers keep their request lists across rows, so the row's own requests are the
    // difference between the counts before and after.
    const std::size_t asked_before = server_->requests().size() + plain->requests().size();
    server_->serve("/p.exe", c.reply);
    UpdateOffer offer = offer_for("/p.exe", c.signature);
    offer.download_url = c.url;
    // The same setting that covers redirects also decides whether the package address itself may
    // be plain http.
    offer.settings.security.allow_plain_http_redirects = c.insecure_transport;
    auto bytes = download_recording(offer);
    if (c.error.empty()) {
      ASSERT_TRUE(bytes) << bytes.error();
      EXPECT_EQ(as_text(*bytes), package_);
    } else {
      // Gives a readable mismatch if the package was wrongly accepted, instead of asking a
      // successful result for its error.
      EXPECT_EQ(bytes ? "accepted" : bytes.error(), c.error);
      EXPECT_EQ(finished_, 0);
      // The part that crosses the limit may already have been reported, so up to 256 KiB beyond it
      // is tolerated. More would mean that the download went on after the limit was passed.
      EXPECT_LE(received(), kLegacySignatureLimit + 256 * 1024);
    }
    const std::size_t asked = server_->requests().size() + plain->requests().size() - asked_before;
    EXPECT_EQ(asked, c.fetched ? 1u : 0u);
  }
}

// The program's own path: the package goes to a file in a new update directory as it arrives,
// hashed as it goes, and only a package that verified whole is launched. Whatever fails leaves
// nothing behind, and memory stays flat however much the server sends.
TEST_F(DownloadTest, StreamsThePackageToItsFileAndLaunchesOnlyWhatVerified) {
  // The package type is read from the first bytes, so random data needs the `MZ` prefix to count
  // as an installer. It needs its own signature too, as the fixture's covers the data without the
  // prefix.
  const std::string installer = "MZ" + package_;
  const std::string signature = sign(installer);
  std::string changed = installer;
  changed[changed.size() / 2] ^= 0x01;
  // Far more than the package: the server announces ten gigabytes and sends 256 MiB before it
  // closes the connection.
  constexpr std::uint64_t kSent = std::uint64_t{256} << 20;
  testing::Reply endless(200, "MZ");
  // The body text `MZ` already counts for two bytes, so the filler brings the sum to exactly 256
  // MiB.
  endless.filler = kSent - 2;
  endless.announced_length = std::uint64_t{10} << 30;
  struct Case {
    std::string_view name;
    testing::Reply reply;
    bool launched;
  };
  const Case cases[] = {
      {"verified", testing::Reply(200, installer), true},
      {"verified, chunked", testing::Reply(200, installer, testing::BodyFraming::Chunked), true},
      {"changed by one byte", testing::Reply(200, changed), false},
      {"cut short", testing::Reply(200, installer, testing::BodyFraming::CutShort), false},
      {"ten gigabytes announced", endless, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each row, so that what is left behind can only come from this download.
    testing::TemporaryFolder temporary;
    server_->serve("/p.exe", c.reply);
    std::vector<Launch> launches;
    const InstallEnvironment environment{
        .temporary_folder = temporary.path(),
        .system_root = std::nullopt,
        .clean_up = [] {},
        .launch = [&](const Launch& launch) { launches.push_back(launch); },
        .exit = [](int) {},
    };
    // Memory is measured as the parts arrive, where a client that held the package would grow.
    const std::uint64_t baseline = testing::resident_memory_bytes();
    std::uint64_t peak = baseline;
    std::uint64_t arrived = 0;
    // Starts at zero so that the first part is sampled. After that a sample is taken once every 4
    // MiB, which keeps the measurement from slowing a transfer of 256 MiB.
    std::uint64_t next_sample = 0;
    const auto installed = download_and_install(
        offer_for("/p.exe", signature),
        [&](std::size_t length, std::optional<std::uint64_t>) {
          arrived += length;
          if (arrived >= next_sample) {
            peak = std::max(peak, testing::resident_memory_bytes());
            next_sample = arrived + (std::uint64_t{4} << 20);
          }
        },
        [] {}, environment);
    if (c.launched) {
      ASSERT_TRUE(installed) << installed.error();
      ASSERT_EQ(launches.size(), 1u);
      // Reads back the file that would be started. It must still exist after the call, since a
      // real installer runs from it, and must match the served bytes including the prefix.
      std::ifstream in(launches[0].program, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), installer);
      EXPECT_EQ(launches[0].program.filename(), "QUELM Voraridaru-1.0.3-installer.exe");
      continue;
    }
    ASSERT_FALSE(installed);
    EXPECT_TRUE(launches.empty());
    // An iterator over an empty folder equals the end iterator, so this checks the folder without
    // listing it.
    EXPECT_EQ(std::filesystem::directory_iterator(temporary.path()),
              std::filesystem::directory_iterator())
        << "a failed download left files behind";
    if (c.reply.filler > 0) {
      // A benchmark-style bound, far above what streaming needs and far below what was sent.
      EXPECT_GE(arrived, kSent / 2);
      // `peak` starts at `baseline` and only grows through `std::max`, so this unsigned
      // subtraction cannot wrap.
      EXPECT_LT(peak - baseline, std::uint64_t{64} << 20)
          << "memory grew by " << ((peak - baseline) >> 20) << " MiB while " << (arrived >> 20)
          << " MiB arrived";
    }
  }
}

}  // namespace
}  // namespace quelm::updater
