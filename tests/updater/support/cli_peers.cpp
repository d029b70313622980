/*
 * Holds the file helpers shared by the POSIX and Wine peers; both streams are binary, so keys,
 * signatures and packages keep their exact bytes on Windows too.
 */
#include "cli_peers.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "updater/base64.hpp"

namespace quelm::testing {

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

std::string SigningKey::public_key_base64() const {
  // Encodes the file as a whole, with its comment line, not just the key line.
  return updater::encode_base64(read_file(public_key_file));
}

}  // namespace quelm::testing
