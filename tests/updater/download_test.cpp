#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "update_endpoint_test.hpp"
#include "updater/client.hpp"

namespace quelm::updater {
namespace {

class DownloadTest : public UpdateEndpointTest {
 protected:
  void SetUp() override {
    UpdateEndpointTest::SetUp();
    std::mt19937 random(11);
    package_.resize(700 * 1024 + 3);
    for (char& c : package_) c = static_cast<char>(random());
    signature_ = sign(package_);
  }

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
    chunks_.clear();
    finished_ = 0;
    return download(
        offer,
        [this](std::size_t length, std::optional<std::uint64_t> total) {
          chunks_.push_back({length, total});
          EXPECT_EQ(finished_, 0);
        },
        [this] { ++finished_; });
  }

  std::uint64_t received() const {
    std::uint64_t sum = 0;
    for (const auto& [length, total] : chunks_) sum += length;
    return sum;
  }

  std::string package_;
  std::string signature_;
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
  for (const auto& [length, total] : chunks_) EXPECT_EQ(total, package_.size());
  EXPECT_EQ(finished_, 1);

  const auto requests = server_->requests();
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
  server_->serve("/dl/quelmsetup%201.0.3.exe", testing::Reply(200, package_));
  auto offer = check(settings_for({server_->url("/latest.json")}));
  ASSERT_TRUE(offer) << offer.error();
  ASSERT_TRUE(*offer);
  EXPECT_EQ((*offer)->download_url, server_->url("/dl/quelmsetup%201.0.3.exe"));

  auto bytes = download_recording(**offer);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(as_text(*bytes), package_);
  const auto requests = server_->requests();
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
  const std::pair<int, std::string_view> cases[] = {
      {404, "Download request failed with status: 404 Not Found"},
      {500, "Download request failed with status: 500 Internal Server Error"},
      {304, "Download request failed with status: 304 Not Modified"},
      {599, "Download request failed with status: 599 <unknown status code>"},
  };
  for (const auto& [status, text] : cases) {
    SCOPED_TRACE(status);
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
    EXPECT_FALSE(bytes.error().empty());
    EXPECT_EQ(finished_, 0);
  }
}

TEST_F(DownloadTest, FailsWhenTheServerGoesSilent) {
  // The program waits a minute; here the limit is short. Each case fails with the stall text once
  // the limit has passed, and well before the test's own time limit (Wine included).
  constexpr auto kStallLimit = std::chrono::seconds(2);
  constexpr auto kComesWithin = std::chrono::seconds(30);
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
  server_->serve("/p.exe", testing::Reply(200, package_, testing::BodyFraming::Stalls));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateOffer offer = offer_for("/p.exe", signature_);
    offer.download_url = c.url;
    offer.settings.stall_limit = kStallLimit;
    const auto start = std::chrono::steady_clock::now();
    auto bytes = download_recording(offer);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), "Download stalled: nothing received for 2 seconds");
    EXPECT_GE(waited, kStallLimit - std::chrono::milliseconds(50));
    EXPECT_LT(waited, kComesWithin);
    // Half the body was sent; a client that reads in large parts may not have handed all of it
    // on when the stall ended the download.
    if (c.part_of_the_body) {
      EXPECT_GT(received(), 0u);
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
  changed[package_.size() / 3] ^= 0x20;
  struct Case {
    std::string_view name;
    std::string served;
    std::string signature;
    std::string_view error;  // empty: accepted
  };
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
  offer.settings.extra_headers = {{"Accept", "application/x-msdownload"}};
  auto bytes = download_recording(offer);
  ASSERT_TRUE(bytes) << bytes.error();
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(server_->requests()[0].header("Accept"), "application/x-msdownload");
}

}  // namespace
}  // namespace quelm::updater
