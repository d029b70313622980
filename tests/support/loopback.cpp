#include "loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace quelm::testing {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int listen_on_loopback(std::uint16_t& port, int backlog) {
  int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  if (::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(descriptor, backlog) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  socklen_t length = sizeof(address);
  ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return descriptor;
}

}  // namespace

Client::Client(std::uint16_t port) {
  descriptor_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(port);
  if (::connect(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    throw std::runtime_error("cannot connect to the service");
  }
  timeval limit{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(descriptor_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
}

Client::~Client() { close(); }

void Client::close() {
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = -1;
}

void Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(descriptor_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) throw std::runtime_error("send failed");
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

char Client::read_byte() {
  if (pending_.empty()) {
    char buffer[65536];
    ssize_t got = ::recv(descriptor_, buffer, sizeof(buffer), 0);
    if (got <= 0) throw std::runtime_error("connection ended before the response did");
    pending_.assign(buffer, static_cast<std::size_t>(got));
    std::reverse(pending_.begin(), pending_.end());
  }
  char c = pending_.back();
  pending_.pop_back();
  return c;
}

std::string Client::read_line() {
  std::string line;
  for (char c = read_byte(); c != '\n'; c = read_byte()) line.push_back(c);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Client::Response Client::read_response(bool head_only) {
  Response response;
  for (std::string line = read_line(); !line.empty(); line = read_line()) {
    if (!response.head.empty()) response.head += "\r\n";
    response.head += line;
  }
  if (head_only) return response;
  if (header_value(response.head, "Transfer-Encoding") == "chunked") {
    response.chunked = true;
    for (;;) {
      const std::size_t size = std::stoul(read_line(), nullptr, 16);
      for (std::size_t i = 0; i < size; ++i) response.body.push_back(read_byte());
      read_line();
      if (size == 0) break;
    }
  } else {
    const std::size_t length = std::stoul(header_value(response.head, "Content-Length"));
    for (std::size_t i = 0; i < length; ++i) response.body.push_back(read_byte());
  }
  return response;
}

bool Client::closed_within(std::chrono::milliseconds limit) {
  pollfd wanted{.fd = descriptor_, .events = POLLIN, .revents = 0};
  if (::poll(&wanted, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  return ::recv(descriptor_, &c, 1, MSG_PEEK) == 0;
}

Client::Response round_trip(std::uint16_t port, std::string_view request, bool head_only) {
  Client client(port);
  client.send(request);
  return client.read_response(head_only);
}

std::string header_value(std::string_view head, std::string_view name) {
  std::size_t start = 0;
  while (start < head.size()) {
    std::size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(start, end - start);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view value = line.substr(name.size() + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    start = end + 2;
  }
  return {};
}

Printer::Printer(int accept_limit) {
  listener_ = listen_on_loopback(port_, 16);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this, accept_limit] {
    for (int accepted = 0; accepted < accept_limit; ++accepted) {
      pollfd wanted[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(wanted, 2, -1) <= 0 || wanted[1].revents) return;
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      Job job{.bytes = {}, .accepted = std::chrono::steady_clock::now()};
      if (accepted + 1 == accept_limit) {
        ::close(listener_);
        listener_ = -1;
      }
      char buffer[65536];
      for (;;) {
        pollfd reading[2] = {{connection, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(reading, 2, -1) <= 0 || reading[1].revents) {
          ::close(connection);
          return;
        }
        ssize_t got = ::recv(connection, buffer, sizeof(buffer), 0);
        if (got <= 0) break;
        job.bytes.append(buffer, static_cast<std::size_t>(got));
      }
      ::close(connection);
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
  });
}

Printer::~Printer() {
  [[maybe_unused]] ssize_t ignored = ::write(wake_[1], "x", 1);
  thread_.join();
  if (listener_ >= 0) ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::vector<Printer::Job> Printer::jobs() {
  std::lock_guard lock(mutex_);
  return jobs_;
}

std::vector<Printer::Job> Printer::wait_for(std::size_t count, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto received = jobs();
    if (received.size() >= count || std::chrono::steady_clock::now() > deadline) return received;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::uint16_t refused_port() {
  // Bind a port and close it again without listening: nothing answers there afterwards.
  std::uint16_t port = 0;
  int descriptor = listen_on_loopback(port, 1);
  ::close(descriptor);
  return port;
}

}  // namespace quelm::testing
