#pragma once

// The connection of a Windows test process, under Wine, to its Linux-side peer
// (tests/support/windows_peers.py), and the path conversions that talking to it needs. Every
// function throws std::runtime_error on failure, which fails the test that called it.

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quelm::testing::peer {

// One control connection. What the peer set up for it (a TLS front) lasts as long as it does.
class Connection {
 public:
  // Connects to the peer that the folder named by QUELM_TEST_PEERS (a Linux path) announces.
  static std::unique_ptr<Connection> open();
  ~Connection();

  // Sends one request and gives the peer's answer; an answer with an "error" throws.
  nlohmann::json ask(const nlohmann::json& request);

  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// The Linux path of a Windows path, and back, as Wine maps its drives.
std::string linux_path(const std::filesystem::path& path);
std::filesystem::path windows_path(std::string_view linux_path);

}  // namespace quelm::testing::peer
