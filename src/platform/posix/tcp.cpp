/*
 * Resolves a host and port to socket addresses, opens a TCP connection to one and moves bytes over
 * it within time limits. An address from resolve() goes to connect(), which waits on a
 * non-blocking socket and then puts it in blocking mode. After that, send_some() blocks as long as
 * set_send_timeout() allows, while receive_some() takes a limit per call. A connection owns its
 * descriptor alone; moving it leaves kNoSocket behind.
 */
#include "platform/tcp.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/os_error.hpp"

namespace quelm::platform {
namespace {

std::string resolver_error_text(int code) {
  // For this code the cause is in errno, so no other system call may come between the failed
  // lookup and this read.
  if (code == EAI_SYSTEM) return last_os_error_text();
  return gai_strerror(code);
}

}  // namespace

Result<std::vector<SocketAddress>> resolve(std::string_view host, std::uint16_t port) {
  // The resolver takes a C string: a name with an embedded NUL would silently resolve only its
  // first part, so it is refused like any other name that does not exist.
  if (host.find('\0') != std::string_view::npos) return failure(resolver_error_text(EAI_NONAME));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once for each type it supports.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  const std::string host_text(host);
  const std::string port_text = std::to_string(port);
  addrinfo* list = nullptr;
  if (int code = ::getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &list); code != 0) {
    return failure(resolver_error_text(code));
  }
  std::vector<SocketAddress> addresses;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    // An address that does not fit the storage is skipped, so a successful result can still be an
    // empty list.
    if (entry->ai_addrlen > sizeof(SocketAddress::storage)) continue;
    SocketAddress address;
    std::memcpy(address.storage.data(), entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    addresses.push_back(address);
  }
  ::freeaddrinfo(list);
  return addresses;
}

Result<TcpConnection> TcpConnection::connect(const SocketAddress& address,
                                             std::chrono::milliseconds limit) {
  const auto* socket_address = reinterpret_cast<const sockaddr*>(address.storage.data());
  const int descriptor =
      ::socket(socket_address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (descriptor < 0) return failure(last_os_error_text());
  // The object owns the descriptor from here on, so each failed return below closes it.
  TcpConnection connection(descriptor);

  if (::connect(descriptor, socket_address, address.length) != 0) {
    if (errno != EINPROGRESS) return failure(last_os_error_text());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd wanted{.fd = descriptor, .events = POLLOUT, .revents = 0};
    for (;;) {
      // Rounding up turns a remainder of 0.4 ms into a 1 ms wait; rounded down it would be 0 and
      // time out early. Each pass computes it afresh, so signals cannot stretch the limit.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return failure("connection timed out");
      const int ready = ::poll(&wanted, 1, static_cast<int>(left.count()));
      if (ready > 0) break;
      if (ready == 0) return failure("connection timed out");
      if (errno != EINTR) return failure(last_os_error_text());
    }
    // The socket turns writable when the attempt ends either way; SO_ERROR tells a refused
    // connection from an established one.
    int error = 0;
    socklen_t error_length = sizeof(error);
    if (::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &error_length) != 0) {
      return failure(last_os_error_text());
    }
    if (error != 0) return failure(os_error_text(error));
  }

  // send_some() needs blocking mode: otherwise a full send buffer would fail at once with EAGAIN
  // and the send time-out would have no effect.
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return failure(last_os_error_text());
  }
  return connection;
}

TcpConnection::TcpConnection(TcpConnection&& other) noexcept
    : socket_(std::exchange(other.socket_, kNoSocket)) {}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
  if (this != &other) {
    if (socket_ != kNoSocket) ::close(static_cast<int>(socket_));
    socket_ = std::exchange(other.socket_, kNoSocket);
  }
  return *this;
}

TcpConnection::~TcpConnection() {
  if (socket_ != kNoSocket) ::close(static_cast<int>(socket_));
}

Result<void> TcpConnection::set_send_timeout(std::chrono::milliseconds limit) {
  timeval value{};
  // A limit of 1500 ms becomes 1 s and 500000 µs. Zero in both fields means no time-out to the
  // system.
  value.tv_sec = static_cast<time_t>(limit.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  if (::setsockopt(static_cast<int>(socket_), SOL_SOCKET, SO_SNDTIMEO, &value, sizeof(value)) !=
      0) {
    return failure(last_os_error_text());
  }
  return {};
}

Result<std::size_t> TcpConnection::send_some(std::span<const std::uint8_t> bytes) {
  for (;;) {
    // MSG_NOSIGNAL makes a send on a broken connection fail with EPIPE instead of raising SIGPIPE,
    // which by default ends the process.
    const ssize_t sent =
        ::send(static_cast<int>(socket_), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno != EINTR) return failure(last_os_error_text());
  }
}

Result<std::size_t> TcpConnection::receive_some(std::span<std::uint8_t> into,
                                                std::chrono::milliseconds limit) {
  const int descriptor = static_cast<int>(socket_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd wanted{.fd = descriptor, .events = POLLIN, .revents = 0};
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A limit of zero fails here without a look at the socket, even when bytes are waiting.
    if (left.count() <= 0) return failure(std::string(RECEIVE_TIMED_OUT));
    const int ready = ::poll(&wanted, 1, static_cast<int>(left.count()));
    if (ready == 0) return failure(std::string(RECEIVE_TIMED_OUT));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return failure(last_os_error_text());
    }
    // poll() can report the socket ready and recv() still find nothing. MSG_DONTWAIT then yields
    // EAGAIN instead of blocking past the limit, and the loop waits for the time left.
    const ssize_t received = ::recv(descriptor, into.data(), into.size(), MSG_DONTWAIT);
    if (received >= 0) return static_cast<std::size_t>(received);
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return failure(last_os_error_text());
    }
  }
}

Result<void> prepare_listening_socket(std::intptr_t native_socket) {
  // Here the option only lets a restarted service bind while connections of the previous one are
  // still closing: a port with a listener stays refused.
  const int enable = 1;
  if (::setsockopt(static_cast<int>(native_socket), SOL_SOCKET, SO_REUSEADDR, &enable,
                   sizeof(enable)) != 0) {
    return failure(last_os_error_text());
  }
  return {};
}

}  // namespace quelm::platform
