#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "update_server.hpp"

// The command-line peers that update tests drive: openssl makes a certificate authority and server
// certificates, minisign makes keys and signs packages. Every helper throws std::runtime_error
// when a command fails, which fails the test that called it.
namespace quelm::testing {

// A new folder under the system's temporary directory, removed with its content on destruction.
class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);

// Files of a test certificate authority and of two server identities that it signed, and of a
// third identity that an authority signed which nothing trusts.
struct TestCertificates {
  std::filesystem::path ca_file;
  ServerIdentity loopback;           // valid for the host that UpdateServer::url() names
  ServerIdentity other_host;         // valid only for the name elsewhere.invalid
  ServerIdentity unknown_authority;  // valid for that host, from the untrusted authority
};

// Made once per test program, in a folder that lives as long as the program. Under Wine the
// Linux-side peer makes them once per state folder, and the test authority is trusted through
// the Wine prefix's certificate store: WinHTTP has no way to take `ca_file`.
const TestCertificates& test_certificates();

// A minisign key pair without a password.
struct SigningKey {
  std::filesystem::path public_key_file;
  std::filesystem::path secret_key_file;

  // The public-key file in standard base64, the form the updater is configured with.
  std::string public_key_base64() const;
};

SigningKey make_signing_key(const std::filesystem::path& folder, std::string_view name);

enum class SignatureFormat { Prehashed, Legacy };

inline constexpr std::string_view kTestTrustedComment = "QUELM test package";

// Signs `file` and gives the signature file in standard base64, the form a manifest carries.
std::string sign_file(const SigningKey& key, const std::filesystem::path& file,
                      SignatureFormat format = SignatureFormat::Prehashed,
                      std::string_view trusted_comment = kTestTrustedComment);

// The memory of the test process that is resident now, in bytes (RSS; the working set on
// Windows).
std::uint64_t resident_memory_bytes();

}  // namespace quelm::testing
