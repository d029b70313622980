// Times the update client's two heavy operations on a real package, one operation per process so
// that the peak resident size belongs to that operation alone:
//
//   quelm-update-bench verify PACKAGE PUBLIC_KEY_FILE SIGNATURE_FILE ROUNDS
//     prints, per round, the seconds to read the package and verify it, and to verify it alone
//   quelm-update-bench download URL CA_FILE PUBLIC_KEY_FILE SIGNATURE_FILE
//     prints the seconds until the last byte arrived, until `download` returned (transfer and
//     verification), and the peak resident size in bytes
//   quelm-update-bench fill BYTES
//     prints the seconds to fill a fresh buffer of that size the way `download` fills the package
//     buffer (reserved, large pages advised, appended in parts), with no network at all
//
// Key and signature files are the minisign files themselves; they are base64-encoded here as the
// configuration and the manifest carry them.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/memory.hpp"
#include "updater/base64.hpp"
#include "updater/client.hpp"
#include "updater/minisign.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using quelm::updater::PackageBytes;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

PackageBytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  PackageBytes bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// The peak resident set size of this process, from the kernel's accounting.
long peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6)) * 1024;
  }
  return -1;
}

int verify(const std::string& package_path, const std::string& key_path,
           const std::string& signature_path, int rounds) {
  const std::string public_key = quelm::updater::encode_base64(read_text(key_path));
  const std::string signature = quelm::updater::encode_base64(read_text(signature_path));
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    const PackageBytes package = read_bytes(package_path);
    const auto read = Clock::now();
    auto verified = quelm::updater::verify_minisign_signature(package, public_key, signature);
    if (!verified) {
      fmt::print(stderr, "verification failed: {}\n", verified.error());
      return 1;
    }
    fmt::print("{:.4f} {:.4f}\n", seconds_since(start), seconds_since(read));
  }
  return 0;
}

int download(const std::string& url, const std::string& ca_file, const std::string& key_path,
             const std::string& signature_path) {
  quelm::updater::UpdateOffer offer;
  offer.version = "1.0.3";
  offer.current_version = "1.0.2";
  offer.download_url = url;
  offer.signature = quelm::updater::encode_base64(read_text(signature_path));
  offer.settings.public_key = quelm::updater::encode_base64(read_text(key_path));
  offer.settings.current_version = quelm::semver::parse_semantic_version("1.0.2").value();
  offer.settings.security.ca_file = ca_file;

  const auto start = Clock::now();
  double transfer = 0;
  auto package = quelm::updater::download(
      offer, [](std::size_t, std::optional<std::uint64_t>) {},
      [&] { transfer = seconds_since(start); });
  const double total = seconds_since(start);
  if (!package) {
    fmt::print(stderr, "download failed: {}\n", package.error());
    return 1;
  }
  fmt::print("{:.4f} {:.4f} {}\n", transfer, total, peak_resident_bytes());
  return 0;
}

int fill(std::size_t size) {
  constexpr std::size_t kPart = 128 * 1024;
  const std::vector<std::uint8_t> part(kPart, 0x5a);
  const auto start = Clock::now();
  PackageBytes buffer;
  buffer.reserve(size);
  quelm::platform::advise_large_pages(buffer.data(), buffer.capacity());
  while (buffer.size() < size) {
    const std::size_t length = std::min(kPart, size - buffer.size());
    buffer.insert(buffer.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(length));
  }
  fmt::print("{:.4f}\n", seconds_since(start));
  return buffer[size / 2] == 0x5a ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "verify" && argc == 6) return verify(argv[2], argv[3], argv[4], std::stoi(argv[5]));
  if (mode == "download" && argc == 6) return download(argv[2], argv[3], argv[4], argv[5]);
  if (mode == "fill" && argc == 3) return fill(std::stoull(argv[2]));
  fmt::print(stderr,
             "usage: {0} verify PACKAGE PUBLIC_KEY_FILE SIGNATURE_FILE ROUNDS\n"
             "       {0} download URL CA_FILE PUBLIC_KEY_FILE SIGNATURE_FILE\n"
             "       {0} fill BYTES\n",
             argv[0]);
  return 2;
}
