#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace quelm::platform {

// A resolved IPv4 or IPv6 socket address, kept opaque so that no system header leaks out.
struct SocketAddress {
  std::array<std::byte, 128> storage{};
  std::uint32_t length = 0;
};

// Resolves a host name or address literal and a port with the system resolver, keeping the
// resolver's order. The failure text is the resolver's own description.
Result<std::vector<SocketAddress>> resolve(std::string_view host, std::uint16_t port);

// The failure text of a receive that waited its whole limit.
inline constexpr std::string_view RECEIVE_TIMED_OUT = "receive timed out";

// A connected TCP socket, closed when the object goes away.
class TcpConnection final {
 public:
  // Connects, waiting at most `limit`. When the limit runs out the text is "connection timed out";
  // other failures carry the system's error text.
  static Result<TcpConnection> connect(const SocketAddress& address,
                                       std::chrono::milliseconds limit);

  TcpConnection(TcpConnection&& other) noexcept;
  TcpConnection& operator=(TcpConnection&& other) noexcept;
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;
  ~TcpConnection();

  // Makes a send that cannot make progress for `limit` fail with the system's time-out error.
  Result<void> set_send_timeout(std::chrono::milliseconds limit);

  // Sends what the system takes of `bytes` in one call, repeating a call that a signal
  // interrupted. Yields the number of bytes taken, which may be zero.
  Result<std::size_t> send_some(std::span<const std::uint8_t> bytes);

  // Waits at most `limit` for bytes from the peer and reads what has arrived, up to the size of
  // `into`. Yields the number of bytes read: zero when the peer has closed its side. When the
  // limit runs out the text is "receive timed out"; other failures carry the system's text.
  Result<std::size_t> receive_some(std::span<std::uint8_t> into, std::chrono::milliseconds limit);

 private:
  // The system's socket (a descriptor, or a SOCKET on Windows), kept as an integer wide enough for
  // both; -1 is none on either.
  using NativeSocket = std::intptr_t;
  static constexpr NativeSocket kNoSocket = -1;
  explicit TcpConnection(NativeSocket socket) : socket_(socket) {}
  NativeSocket socket_ = kNoSocket;
};

// Readies a server socket, open but not bound yet, to listen on a fixed port: an address of a
// closed connection is taken at once, but a port that another program listens on never is (on
// Windows, a second program must not be able to share or steal the port, which the system would
// allow with the address re-use option). Takes the system's socket of the listener.
Result<void> prepare_listening_socket(std::intptr_t native_socket);

}  // namespace quelm::platform
