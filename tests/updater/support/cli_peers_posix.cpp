// The command-line peers run directly: openssl and minisign as child processes of the test.
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "cli_peers.hpp"
#include "updater/base64.hpp"

namespace quelm::testing {
namespace {

// Arguments are paths of our own temporary folders and fixed texts, so plain single quotes are
// enough.
void run(const std::string& command_line) {
  // Input from /dev/null gives a tool that prompts an end of file instead of a hanging test.
  // Output is dropped, so the command line in the exception is what a maintainer has for repeating
  // a failure by hand.
  const std::string quiet = command_line + " </dev/null >/dev/null 2>&1";
  if (std::system(quiet.c_str()) != 0) {
    throw std::runtime_error("command failed: " + command_line);
  }
}

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// The authorities come first because signing a server certificate reads the .pem and .key files of
// its authority.
TestCertificates make_certificates(const std::filesystem::path& folder) {
  const auto file = [&folder](std::string_view name) { return folder / name; };
  // With -nodes the private key is stored unencrypted, so neither openssl nor a server has to ask
  // for a passphrase.
  constexpr std::string_view kKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // The two extensions mark the certificate as one that may sign others; without them clients can
  // reject the chain. Its 3 days outlast the 2 days of the server certificates.
  const auto make_authority = [&](std::string_view name, std::string_view common_name) {
    run(fmt::format(
        "openssl req -x509 {} -keyout {} -out {} -days 3 -subj '/CN={}' "
        "-addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign'",
        kKey, quoted(file(fmt::format("{}.key", name))), quoted(file(fmt::format("{}.pem", name))),
        common_name));
  };
  // Works in two steps: a signing request with a new key, then a certificate signed by the
  // authority. The extensions go through a file because the signing step takes them from -extfile.
  // The host is matched against subjectAltName, so the common name is just a label.
  const auto make_server = [&](std::string_view name, std::string_view authority,
                               std::string_view alt_name) {
    const auto extensions = file(fmt::format("{}.ext", name));
    write_file(extensions, fmt::format("subjectAltName={}\nbasicConstraints=CA:FALSE\n"
                                       "extendedKeyUsage=serverAuth\n",
                                       alt_name));
    const ServerIdentity identity{file(fmt::format("{}.pem", name)),
                                  file(fmt::format("{}.key", name))};
    const auto request = file(fmt::format("{}.csr", name));
    run(fmt::format("openssl req {} -keyout {} -out {} -subj '/CN={}'", kKey,
                    quoted(identity.private_key), quoted(request), name));
    // -CAcreateserial makes the authority's serial number file if there is none yet; "ca" signs
    // twice, so its second certificate finds the file in place.
    run(
        fmt::format("openssl x509 -req -in {} -CA {} -CAkey {} -CAcreateserial -days 2 "
                    "-extfile {} -out {}",
                    quoted(request), quoted(file(fmt::format("{}.pem", authority))),
                    quoted(file(fmt::format("{}.key", authority))), quoted(extensions),
                    quoted(identity.certificate_chain)));
    return identity;
  };
  make_authority("ca", "QUELM test CA");
  make_authority("unknown-ca", "QUELM untrusted test CA");
  // "unknown" carries the same address as "loopback" and differs in its issuer, so a refusal of it
  // points to trust and not to the host name. "other" is the reverse: a trusted issuer with the
  // wrong name.
  return TestCertificates{
      .ca_file = file("ca.pem"),
      .loopback = make_server("loopback", "ca", "IP:127.0.0.1"),
      .other_host = make_server("other", "ca", "DNS:elsewhere.invalid"),
      .unknown_authority = make_server("unknown", "unknown-ca", "IP:127.0.0.1")};
}

}  // namespace

TemporaryFolder::TemporaryFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quelm-test-XXXXXX").string();
  // mkdtemp creates the folder and replaces the X characters inside the buffer, so pattern holds
  // the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

const TestCertificates& test_certificates() {
  // Declared before the certificates, so the folder exists when they are made. If making them
  // throws, the next call tries again in the same folder.
  static const TemporaryFolder folder;
  static const TestCertificates certificates = make_certificates(folder.path());
  return certificates;
}

SigningKey make_signing_key(const std::filesystem::path& folder, std::string_view name) {
  SigningKey key{folder / fmt::format("{}.pub", name), folder / fmt::format("{}.key", name)};
  // -f overwrites key files of the same name, and -W makes the key without a password, so later
  // signing does not prompt.
  run(fmt::format("minisign -G -f -W -p {} -s {}", quoted(key.public_key_file),
                  quoted(key.secret_key_file)));
  return key;
}

std::string sign_file(const SigningKey& key, const std::filesystem::path& file,
                      SignatureFormat format, std::string_view trusted_comment) {
  // The suffix is added to the full name: "app.zip" gives "app.zip.minisig" beside the package.
  const std::filesystem::path signature = file.string() + ".minisig";
  // The comment goes through a file, so that tabs and quotes reach minisign as they are.
  const std::filesystem::path comment = file.string() + ".comment";
  write_file(comment, trusted_comment);
  // The shell does not interpret the output of cat again inside double quotes, though it drops
  // trailing newlines. Prehashed passes no format flag and relies on minisign's default.
  run(fmt::format("minisign -S {} -s {} -m {} -x {} -t \"$(cat {})\"",
                  format == SignatureFormat::Legacy ? "-l" : "", quoted(key.secret_key_file),
                  quoted(file), quoted(signature), quoted(comment)));
  return updater::encode_base64(read_file(signature));
}

std::uint64_t resident_memory_bytes() {
  // The second field of statm: resident pages.
  std::istringstream fields(read_file("/proc/self/statm"));
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  fields >> size >> resident;
  // statm counts pages, so 1000 resident pages of 4096 bytes give 4096000.
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace quelm::testing
