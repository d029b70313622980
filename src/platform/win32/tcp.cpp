#include "platform/tcp.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "platform/os_error.hpp"
#include "platform/win32/wide.hpp"

namespace quelm::platform {
namespace {

// Winsock must be started once per process before any other call; it is never shut down, since
// sockets may be in use until the process ends.
Result<void> start_winsock() {
  static std::once_flag once;
  static int code = 0;
  std::call_once(once, [] {
    WSADATA data;
    code = ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (code != 0) return failure(os_error_text(code));
  return {};
}

std::string last_socket_error_text() { return os_error_text(::WSAGetLastError()); }

SOCKET native(std::intptr_t socket) { return static_cast<SOCKET>(socket); }

}  // namespace

Result<std::vector<SocketAddress>> resolve(std::string_view host, std::uint16_t port) {
  if (auto started = start_winsock(); !started) return failure(started.error());
  // The resolver takes a C string: a name with an embedded NUL would silently resolve only its
  // first part, so it is refused like any other name that does not exist.
  if (host.find('\0') != std::string_view::npos) return failure(os_error_text(WSAHOST_NOT_FOUND));

  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  const std::wstring host_text = win32::widen(host);
  const std::wstring port_text = std::to_wstring(port);
  ADDRINFOW* list = nullptr;
  if (const int code = ::GetAddrInfoW(host_text.c_str(), port_text.c_str(), &hints, &list);
      code != 0) {
    return failure(os_error_text(code));
  }
  std::vector<SocketAddress> addresses;
  for (const ADDRINFOW* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addrlen > sizeof(SocketAddress::storage)) continue;
    SocketAddress address;
    std::memcpy(address.storage.data(), entry->ai_addr, entry->ai_addrlen);
    address.length = static_cast<std::uint32_t>(entry->ai_addrlen);
    addresses.push_back(address);
  }
  ::FreeAddrInfoW(list);
  return addresses;
}

Result<TcpConnection> TcpConnection::connect(const SocketAddress& address,
                                             std::chrono::milliseconds limit) {
  if (auto started = start_winsock(); !started) return failure(started.error());
  const auto* socket_address = reinterpret_cast<const sockaddr*>(address.storage.data());
  // Never inherited: a child process (PowerShell, an installer) must not keep a printer's
  // connection open.
  const SOCKET handle = ::WSASocketW(socket_address->sa_family, SOCK_STREAM, IPPROTO_TCP, nullptr,
                                     0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (handle == INVALID_SOCKET) return failure(last_socket_error_text());
  TcpConnection connection(static_cast<NativeSocket>(handle));

  u_long non_blocking = 1;
  if (::ioctlsocket(handle, FIONBIO, &non_blocking) != 0) return failure(last_socket_error_text());
  if (::connect(handle, socket_address, static_cast<int>(address.length)) != 0) {
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return failure(last_socket_error_text());
    // select() rather than WSAPoll(), which on older systems never reports a refused connection.
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(handle, &writable);
    FD_SET(handle, &failed);
    const auto milliseconds = std::max<long long>(limit.count(), 0);
    timeval wait{};
    wait.tv_sec = static_cast<long>(milliseconds / 1000);
    wait.tv_usec = static_cast<long>((milliseconds % 1000) * 1000);
    const int ready = ::select(0, nullptr, &writable, &failed, &wait);
    if (ready == 0) return failure("connection timed out");
    if (ready == SOCKET_ERROR) return failure(last_socket_error_text());
    int error = 0;
    int error_length = sizeof(error);
    if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                     &error_length) != 0) {
      return failure(last_socket_error_text());
    }
    if (error != 0) return failure(os_error_text(error));
    if (!FD_ISSET(handle, &writable)) return failure(os_error_text(WSAECONNREFUSED));
  }
  // The socket stays non-blocking: send_some() waits for it itself (see there).
  return connection;
}

TcpConnection::TcpConnection(TcpConnection&& other) noexcept
    : socket_(std::exchange(other.socket_, kNoSocket)) {}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
  if (this != &other) {
    if (socket_ != kNoSocket) ::closesocket(native(socket_));
    socket_ = std::exchange(other.socket_, kNoSocket);
  }
  return *this;
}

TcpConnection::~TcpConnection() {
  if (socket_ != kNoSocket) ::closesocket(native(socket_));
}

// The limit is kept in the socket's own SO_SNDTIMEO, where send_some() reads it back. Windows
// honours that option on blocking sends, but Wine does not, so the socket is non-blocking and
// send_some() applies the limit itself, with the same time-out error.
Result<void> TcpConnection::set_send_timeout(std::chrono::milliseconds limit) {
  const DWORD milliseconds = static_cast<DWORD>(std::max<long long>(limit.count(), 1));
  if (::setsockopt(native(socket_), SOL_SOCKET, SO_SNDTIMEO,
                   reinterpret_cast<const char*>(&milliseconds), sizeof(milliseconds)) != 0) {
    return failure(last_socket_error_text());
  }
  return {};
}

Result<std::size_t> TcpConnection::send_some(std::span<const std::uint8_t> bytes) {
  const SOCKET handle = native(socket_);
  DWORD limit = 0;  // none set: wait as long as it takes
  int limit_length = sizeof(limit);
  ::getsockopt(handle, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<char*>(&limit), &limit_length);
  const int size = static_cast<int>(std::min<std::size_t>(bytes.size(), 1u << 30));
  for (;;) {
    const int sent = ::send(handle, reinterpret_cast<const char*>(bytes.data()), size, 0);
    if (sent != SOCKET_ERROR) return static_cast<std::size_t>(sent);
    const int error = ::WSAGetLastError();
    if (error == WSAEINTR) continue;
    if (error != WSAEWOULDBLOCK) return failure(os_error_text(error));
    // The system's buffers are full: wait until the peer has taken some of it, at most the limit.
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(handle, &writable);
    timeval wait{};
    wait.tv_sec = static_cast<long>(limit / 1000);
    wait.tv_usec = static_cast<long>((limit % 1000) * 1000);
    const int ready = ::select(0, nullptr, &writable, nullptr, limit != 0 ? &wait : nullptr);
    if (ready == 0) return failure(os_error_text(WSAETIMEDOUT));
    if (ready == SOCKET_ERROR) return failure(last_socket_error_text());
  }
}

Result<std::size_t> TcpConnection::receive_some(std::span<std::uint8_t> into,
                                                std::chrono::milliseconds limit) {
  const SOCKET handle = native(socket_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const int size = static_cast<int>(std::min<std::size_t>(into.size(), 1u << 30));
  for (;;) {
    const int received = ::recv(handle, reinterpret_cast<char*>(into.data()), size, 0);
    if (received != SOCKET_ERROR) return static_cast<std::size_t>(received);
    const int error = ::WSAGetLastError();
    if (error == WSAEINTR) continue;
    if (error != WSAEWOULDBLOCK) return failure(os_error_text(error));
    // Nothing has arrived yet (the socket is non-blocking since connect()).
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return failure(std::string(RECEIVE_TIMED_OUT));
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(handle, &readable);
    timeval wait{};
    wait.tv_sec = static_cast<long>(left.count() / 1000);
    wait.tv_usec = static_cast<long>((left.count() % 1000) * 1000);
    const int ready = ::select(0, &readable, nullptr, nullptr, &wait);
    if (ready == 0) return failure(std::string(RECEIVE_TIMED_OUT));
    if (ready == SOCKET_ERROR) return failure(last_socket_error_text());
  }
}

Result<void> prepare_listening_socket(std::intptr_t native_socket) {
  if (auto started = start_winsock(); !started) return failure(started.error());
  // With SO_REUSEADDR a second program could bind the same port and take some of the
  // connections; with SO_EXCLUSIVEADDRUSE no other socket can bind it while ours is open, and a
  // second instance fails to listen, as the service expects.
  const BOOL enable = TRUE;
  if (::setsockopt(native(native_socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&enable), sizeof(enable)) != 0) {
    return failure(last_socket_error_text());
  }
  return {};
}

}  // namespace quelm::platform
