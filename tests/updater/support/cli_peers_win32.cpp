// The command-line peers under Wine: a Windows process cannot run the Linux openssl and minisign
// tools, so the Linux-side peer (tests/support/windows_peers.py) runs them on the test's files.
#include <fmt/format.h>
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <random>
#include <stdexcept>

#include "cli_peers.hpp"
#include "updater/base64.hpp"
#include "windows_peer.hpp"

namespace quelm::testing {
namespace {

// The peer's paths are converted before this process uses them. at() throws when a key is absent,
// so an incomplete answer fails here and not later in a server.
ServerIdentity identity(const nlohmann::json& described) {
  return ServerIdentity{peer::windows_path(described.at("certificate").get<std::string>()),
                        peer::windows_path(described.at("private_key").get<std::string>())};
}

// One connection for the whole test program; asking is one request at a time.
peer::Connection& connection() {
  // Opened at the first request, so a program whose tests ask nothing of the peer opens no
  // connection.
  static const std::unique_ptr<peer::Connection> shared = peer::Connection::open();
  return *shared;
}

}  // namespace

TemporaryFolder::TemporaryFolder() {
  std::random_device entropy;
  // Each attempt draws a new 32-bit number, written as eight hex digits; 100 attempts bound the
  // loop if names keep colliding.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto candidate = std::filesystem::temp_directory_path() /
                           fmt::format("quelm-test-{:08x}", static_cast<std::uint32_t>(entropy()));
    // Gives false when the folder already exists, so the object adopts just a folder it created
    // itself. That matters because the destructor deletes the whole tree.
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

const TestCertificates& test_certificates() {
  // The lambda runs once, at the first call, and later calls share its result. If the request
  // throws, nothing is stored and the next call asks again.
  static const TestCertificates certificates = [] {
    const nlohmann::json described = connection().ask({{"op", "certificates"}});
    return TestCertificates{
        .ca_file = peer::windows_path(described.at("ca_file").get<std::string>()),
        .loopback = identity(described.at("loopback")),
        .other_host = identity(described.at("other_host")),
        .unknown_authority = identity(described.at("unknown_authority"))};
  }();
  return certificates;
}

SigningKey make_signing_key(const std::filesystem::path& folder, std::string_view name) {
  SigningKey key{folder / fmt::format("{}.pub", name), folder / fmt::format("{}.key", name)};
  // The peer writes both files at the converted paths, while the returned key keeps the Windows
  // paths for reading them here.
  connection().ask({{"op", "keygen"},
                    {"public_key", peer::linux_path(key.public_key_file)},
                    {"secret_key", peer::linux_path(key.secret_key_file)}});
  return key;
}

std::string sign_file(const SigningKey& key, const std::filesystem::path& file,
                      SignatureFormat format, std::string_view trusted_comment) {
  std::filesystem::path signature = file;
  // Appends to the file name and keeps the old extension, where replace_extension would drop it.
  signature += ".minisig";
  // The comment travels as a JSON value, so this side needs no shell quoting for tabs or quotes.
  connection().ask({{"op", "sign"},
                    {"secret_key", peer::linux_path(key.secret_key_file)},
                    {"file", peer::linux_path(file)},
                    {"signature", peer::linux_path(signature)},
                    {"legacy", format == SignatureFormat::Legacy},
                    {"trusted_comment", trusted_comment}});
  return updater::encode_base64(read_file(signature));
}

std::uint64_t resident_memory_bytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  // Windows uses cb to tell which size of the structure the caller passes, so it is set before the
  // call.
  counters.cb = sizeof(counters);
  if (!::K32GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof(counters))) {
    throw std::runtime_error("GetProcessMemoryInfo failed");
  }
  return counters.WorkingSetSize;
}

}  // namespace quelm::testing
