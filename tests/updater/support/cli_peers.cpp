#include "cli_peers.hpp"

#include <fmt/format.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quelm::testing {
namespace {

// Arguments are paths of our own temporary folders and fixed texts, so plain single quotes are
// enough.
void run(const std::string& command_line) {
  const std::string quiet = command_line + " </dev/null >/dev/null 2>&1";
  if (std::system(quiet.c_str()) != 0) {
    throw std::runtime_error("command failed: " + command_line);
  }
}

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

TestCertificates make_certificates(const std::filesystem::path& folder) {
  const auto file = [&folder](std::string_view name) { return folder / name; };
  constexpr std::string_view kKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  run(fmt::format(
      "openssl req -x509 {} -keyout {} -out {} -days 3 -subj '/CN=QUELM test CA' "
      "-addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign'",
      kKey, quoted(file("ca.key")), quoted(file("ca.pem"))));

  const auto make_server = [&](std::string_view name, std::string_view alt_name) {
    const auto extensions = file(fmt::format("{}.ext", name));
    write_file(extensions, fmt::format("subjectAltName={}\nbasicConstraints=CA:FALSE\n"
                                       "extendedKeyUsage=serverAuth\n",
                                       alt_name));
    const ServerIdentity identity{file(fmt::format("{}.pem", name)),
                                  file(fmt::format("{}.key", name))};
    const auto request = file(fmt::format("{}.csr", name));
    run(fmt::format("openssl req {} -keyout {} -out {} -subj '/CN={}'", kKey,
                    quoted(identity.private_key), quoted(request), name));
    run(
        fmt::format("openssl x509 -req -in {} -CA {} -CAkey {} -CAcreateserial -days 2 "
                    "-extfile {} -out {}",
                    quoted(request), quoted(file("ca.pem")), quoted(file("ca.key")),
                    quoted(extensions), quoted(identity.certificate_chain)));
    return identity;
  };
  return TestCertificates{.ca_file = file("ca.pem"),
                          .loopback = make_server("loopback", "IP:127.0.0.1"),
                          .other_host = make_server("other", "DNS:elsewhere.invalid")};
}

}  // namespace

TemporaryFolder::TemporaryFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quelm-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string base64_encode(std::string_view bytes) {
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    std::uint32_t group = static_cast<std::uint8_t>(bytes[at]) << 16;
    if (at + 1 < bytes.size()) group |= static_cast<std::uint8_t>(bytes[at + 1]) << 8;
    if (at + 2 < bytes.size()) group |= static_cast<std::uint8_t>(bytes[at + 2]);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += at + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
    out += at + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  return out;
}

const TestCertificates& test_certificates() {
  static const TemporaryFolder folder;
  static const TestCertificates certificates = make_certificates(folder.path());
  return certificates;
}

std::string SigningKey::public_key_base64() const {
  return base64_encode(read_file(public_key_file));
}

SigningKey make_signing_key(const std::filesystem::path& folder, std::string_view name) {
  SigningKey key{folder / fmt::format("{}.pub", name), folder / fmt::format("{}.key", name)};
  run(fmt::format("minisign -G -f -W -p {} -s {}", quoted(key.public_key_file),
                  quoted(key.secret_key_file)));
  return key;
}

std::string sign_file(const SigningKey& key, const std::filesystem::path& file,
                      SignatureFormat format) {
  const std::filesystem::path signature = file.string() + ".minisig";
  run(fmt::format("minisign -S {} -s {} -m {} -x {} -t 'QUELM test package'",
                  format == SignatureFormat::Legacy ? "-l" : "", quoted(key.secret_key_file),
                  quoted(file), quoted(signature)));
  return base64_encode(read_file(signature));
}

}  // namespace quelm::testing
