/*
 * Lets a test process under Wine reach its peer over loopback TCP, with one line of JSON for each
 * request and each answer. The peer's port comes from an "address" file in a folder given as a
 * Linux path, so that path first goes through Wine's own conversion. Opening a connection and
 * asking both block the calling thread, and the I/O context is never run.
 */
#include "windows_peer.hpp"

#include <windows.h>

#include <boost/asio.hpp>
#include <charconv>
#include <fstream>
#include <stdexcept>

#include "platform/files.hpp"
#include "platform/win32/wide.hpp"

namespace quelm::testing::peer {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Wine's own exports for its drive mapping; a Windows system has neither.
using UnixNameFunction = char*(__cdecl*)(const wchar_t*);
using DosNameFunction = wchar_t*(__cdecl*)(const char*);

// Looks the export up at run time, so a system without it gets an exception naming it rather than
// a call through null.
template <typename Function>
Function wine_function(const char* name) {
  const auto found = platform::win32::kernel32_function<Function>(name);
  if (found == nullptr) throw std::runtime_error(std::string("not under Wine: no ") + name);
  return found;
}

std::uint16_t peer_port() {
  const char* folder = std::getenv("QUELM_TEST_PEERS");
  if (folder == nullptr || *folder == '\0') {
    throw std::runtime_error(
        "QUELM_TEST_PEERS is not set: start tests/support/windows_peers.sh first");
  }
  // A missing or empty file leaves `text` empty, which fails the parse below and is reported
  // there.
  std::ifstream in(windows_path(folder) / "address");
  std::string text;
  std::getline(in, text);
  std::uint16_t port = 0;
  // Parsing stops at the first character that is not a digit, so a trailing carriage return does
  // no harm, while 70000 is an error for 16 bits.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc{} || port == 0) {
    throw std::runtime_error(std::string("no update test peer announced in ") + folder);
  }
  return port;
}

}  // namespace

struct Connection::Impl {
  asio::io_context io;
  tcp::socket socket{io};
  // Kept between calls, because a read may take in bytes past the newline it waits for.
  asio::streambuf incoming;
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

std::unique_ptr<Connection> Connection::open() {
  auto impl = std::make_unique<Impl>();
  boost::system::error_code error;
  impl->socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), peer_port()), error);
  if (error) throw std::runtime_error("cannot reach the update test peer: " + error.message());
  return std::make_unique<Connection>(std::move(impl));
}

nlohmann::json Connection::ask(const nlohmann::json& request) {
  // dump() without indentation escapes line breaks inside strings, so the newline added here is
  // the only one.
  const std::string line = request.dump() + "\n";
  boost::system::error_code error;
  asio::write(impl_->socket, asio::buffer(line), error);
  if (!error) asio::read_until(impl_->socket, impl_->incoming, '\n', error);
  if (error) throw std::runtime_error("the update test peer went away: " + error.message());
  std::istream in(&impl_->incoming);
  std::string answer_line;
  std::getline(in, answer_line);
  nlohmann::json answer = nlohmann::json::parse(answer_line);
  if (answer.contains("error")) {
    throw std::runtime_error("update test peer: " + answer["error"].get<std::string>());
  }
  return answer;
}

std::string linux_path(const std::filesystem::path& path) {
  // Looked up once, on the first call; if that throws, the next call tries again.
  static const auto convert = wine_function<UnixNameFunction>("wine_get_unix_file_name");
  char* name = convert(std::filesystem::absolute(path).c_str());
  if (name == nullptr)
    throw std::runtime_error("no Linux path for " + platform::path_to_utf8(path));
  // Copied first, because the returned buffer is the caller's to free.
  std::string text(name);
  ::HeapFree(::GetProcessHeap(), 0, name);
  return text;
}

std::filesystem::path windows_path(std::string_view linux_path) {
  static const auto convert = wine_function<DosNameFunction>("wine_get_dos_file_name");
  wchar_t* name = convert(std::string(linux_path).c_str());
  if (name == nullptr) throw std::runtime_error("no Windows path for " + std::string(linux_path));
  std::filesystem::path path(name);
  ::HeapFree(::GetProcessHeap(), 0, name);
  return path;
}

}  // namespace quelm::testing::peer
