/*
 * Checks how the shell finds its embedded pages, first by path and then by full address. Files are
 * stored compressed, and a lookup yields the type and the unpacked body, or nothing if the path is
 * unknown or the data cannot be unpacked.
 */
#include "shell/local_pages.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <vector>

namespace quelm::shell {
namespace {

// A file stored as the build stores it: the length, big-endian, then the zlib stream.
std::vector<std::uint8_t> stored(std::string_view content) {
  // The worst-case size comes first; compress2 then lowers it to the bytes really written, and the
  // resize below drops the rest.
  uLongf size = ::compressBound(static_cast<uLong>(content.size()));
  std::vector<std::uint8_t> bytes(4 + size);
  const auto length = static_cast<std::uint32_t>(content.size());
  // The 5035-byte page below, for example, gets the bytes 00 00 13 AB.
  bytes[0] = static_cast<std::uint8_t>(length >> 24);
  bytes[1] = static_cast<std::uint8_t>(length >> 16);
  bytes[2] = static_cast<std::uint8_t>(length >> 8);
  bytes[3] = static_cast<std::uint8_t>(length);
  EXPECT_EQ(::compress2(bytes.data() + 4, &size, reinterpret_cast<const Bytef*>(content.data()),
                        static_cast<uLong>(content.size()), 9),
            Z_OK);
  bytes.resize(4 + size);
  return bytes;
}

TEST(LocalPages, ServesTheEmbeddedFilesAndNothingElse) {
  const std::string page = "<!doctype html><title>QUELM</title>" + std::string(5000, 'x');
  const auto index = stored(page);
  const auto script = stored("");
  auto damaged = stored("lost");
  // A zlib stream ends with a checksum of its content, so flipping the last byte makes unpacking
  // fail.
  damaged.back() ^= 0xFF;
  const EmbeddedAsset assets[] = {{"/index.html", "text/html", index},
                                  {"/empty.js", "text/javascript", script},
                                  {"/damaged.txt", "text/plain", damaged}};

  for (const char* path : {"/", "/index.html"}) {
    SCOPED_TRACE(path);
    const auto found = find_local_page(assets, path);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->mime_type, "text/html");
    EXPECT_EQ(found->body, page);
  }
  // An empty file is still found, with an empty body, unlike a missing one.
  const auto empty = find_local_page(assets, "/empty.js");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->body, "");
  // Paths match exactly, including case and the final slash.
  for (const char* path : {"/missing.html", "", "/INDEX.HTML", "/index.html/", "/damaged.txt"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(find_local_page(assets, path).has_value());
  }
}

TEST(LocalPages, AnswerOnlyAddressesOfTheShellsOwnOrigin) {
  const auto index = stored("index");
  const EmbeddedAsset assets[] = {{"/index.html", "text/html", index}};
  // The scheme may be in capitals, a missing path means the index, and a query or fragment is
  // ignored.
  for (const char* address : {"quelm://localhost/", "quelm://localhost", "quelm://localhost/?a=1",
                              "quelm://localhost/index.html#top", "QUELM://localhost/index.html"}) {
    SCOPED_TRACE(address);
    const auto found = find_local_page_at(assets, address);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->body, "index");
  }
  // A port, a user name or another host or scheme makes the address foreign, even when the path
  // names a stored file.
  for (const char* address :
       {"quelm://other/index.html", "quelm://localhost:8080/", "quelm://user@localhost/",
        "https://localhost/index.html", "quelm:index.html", "quelm://localhost/missing", ""}) {
    SCOPED_TRACE(address);
    EXPECT_FALSE(find_local_page_at(assets, address).has_value());
  }
}

}  // namespace
}  // namespace quelm::shell
