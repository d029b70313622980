#include "loopback.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <stdexcept>

#include "text/ascii.hpp"

namespace quelm::testing {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

const tcp::endpoint kLoopback(net::ip::address_v4::loopback(), 0);

// A slow printer's pace: 40 KiB a second.
constexpr std::size_t kSlowReadSize = 4096;
constexpr auto kSlowReadPause = std::chrono::milliseconds(100);

}  // namespace

struct Client::Socket {
  net::io_context io;
  tcp::socket socket{io};
};

Client::Client(std::uint16_t port) : socket_(std::make_unique<Socket>()) {
  boost::system::error_code error;
  socket_->socket.connect(tcp::endpoint(kLoopback.address(), port), error);
  if (error) throw std::runtime_error("cannot connect to the service: " + error.message());
}

Client::~Client() { close(); }

void Client::close() {
  boost::system::error_code ignored;
  socket_->socket.close(ignored);
}

void Client::send(std::string_view bytes) {
  boost::system::error_code error;
  net::write(socket_->socket, net::buffer(bytes.data(), bytes.size()), error);
  if (error) throw std::runtime_error("send failed: " + error.message());
}

char Client::read_byte() {
  if (pending_.empty()) {
    // A reply that never comes fails the test after 30 seconds instead of hanging it.
    char buffer[65536];
    std::size_t got = 0;
    bool done = false;
    boost::system::error_code error;
    socket_->socket.async_read_some(net::buffer(buffer),
                                    [&](boost::system::error_code code, std::size_t size) {
                                      error = code;
                                      got = size;
                                      done = true;
                                    });
    socket_->io.restart();
    socket_->io.run_for(std::chrono::seconds(30));
    if (!done) {
      socket_->socket.cancel();
      socket_->io.restart();
      socket_->io.run();
      throw std::runtime_error("no response within 30 seconds");
    }
    if (error || got == 0) throw std::runtime_error("connection ended before the response did");
    pending_.assign(buffer, got);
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

bool Client::readable_within(std::chrono::milliseconds limit) {
  if (!pending_.empty()) return true;
  return closed_within(limit) || !pending_.empty();
}

bool Client::closed_within(std::chrono::milliseconds limit) {
  if (!pending_.empty()) return false;
  char c;
  bool done = false;
  boost::system::error_code error;
  std::size_t got = 0;
  socket_->socket.async_read_some(net::buffer(&c, 1),
                                  [&](boost::system::error_code code, std::size_t size) {
                                    error = code;
                                    got = size;
                                    done = true;
                                  });
  socket_->io.restart();
  socket_->io.run_for(limit);
  if (!done) {
    socket_->socket.cancel();
    socket_->io.restart();
    socket_->io.run();
    return false;
  }
  if (got == 1) pending_.push_back(c);
  return error == net::error::eof || error == net::error::connection_reset;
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
        text::equal_ignoring_case(line.substr(0, name.size()), name)) {
      std::string_view value = line.substr(name.size() + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    start = end + 2;
  }
  return {};
}

// The printer's own event loop: one connection at a time, read to its end, on a thread of its
// own; the destructor stops the loop wherever it is.
struct Printer::Io {
  net::io_context io;
  tcp::acceptor acceptor{io};
  tcp::socket connection{io};
  std::array<char, 65536> buffer{};
  Job job;
  int accepted = 0;
  int accept_limit = 0;
  bool slow = false;
  net::steady_timer pause{io};
};

Printer::Printer(int accept_limit, Reading reading) : io_(std::make_unique<Io>()) {
  Io& io = *io_;
  io.accept_limit = accept_limit;
  io.slow = reading == Reading::Slowly;
  io.acceptor.open(tcp::v4());
  if (io.slow) {
    // Taken connections inherit the small window: the sender fills it and its buffer quickly.
    io.acceptor.set_option(net::socket_base::receive_buffer_size(4096));
  }
  io.acceptor.bind(kLoopback);
  io.acceptor.listen(16);
  port_ = io.acceptor.local_endpoint().port();

  struct Loop {
    Printer* printer;
    void accept() const {
      Io& io = *printer->io_;
      io.acceptor.async_accept(io.connection, [*this](boost::system::error_code error) {
        Io& io = *printer->io_;
        if (error) return;
        io.job = Job{.bytes = {}, .accepted = std::chrono::steady_clock::now()};
        if (++io.accepted == io.accept_limit) io.acceptor.close();
        {
          std::lock_guard lock(printer->mutex_);
          printer->accepted_ = io.accepted;
        }
        read();
      });
    }
    void read() const {
      Io& io = *printer->io_;
      const std::size_t size = io.slow ? kSlowReadSize : io.buffer.size();
      io.connection.async_read_some(net::buffer(io.buffer.data(), size),
                                    [*this](boost::system::error_code error, std::size_t got) {
                                      Io& io = *printer->io_;
                                      io.job.bytes.append(io.buffer.data(), got);
                                      if (!error && io.slow) return pause();
                                      if (!error) return read();
                                      boost::system::error_code ignored;
                                      io.connection.close(ignored);
                                      {
                                        std::lock_guard lock(printer->mutex_);
                                        printer->jobs_.push_back(std::move(io.job));
                                      }
                                      if (io.accepted < io.accept_limit) accept();
                                    });
    }
    void pause() const {
      Io& io = *printer->io_;
      io.pause.expires_after(kSlowReadPause);
      io.pause.async_wait([*this](boost::system::error_code) { read(); });
    }
  };
  Loop{this}.accept();
  thread_ = std::thread([&io] { io.io.run(); });
}

Printer::~Printer() {
  io_->io.stop();
  thread_.join();
}

bool Printer::wait_for_accepted(int count, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (accepted_ >= count) return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Printer::release() {
  net::post(io_->io, [&io = *io_] {
    io.slow = false;
    io.pause.cancel();
  });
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

struct SilentPrinter::Io {
  net::io_context io;
  tcp::acceptor acceptor{io};
  std::vector<tcp::socket> connections;
  std::mutex mutex;
  std::size_t taken = 0;

  void accept() {
    acceptor.async_accept([this](boost::system::error_code error, tcp::socket socket) {
      if (error) return;
      connections.push_back(std::move(socket));
      {
        std::lock_guard lock(mutex);
        ++taken;
      }
      accept();
    });
  }
};

SilentPrinter::SilentPrinter() : io_(std::make_unique<Io>()) {
  Io& io = *io_;
  io.acceptor.open(tcp::v4());
  // Taken connections inherit the small window: the sender fills it and its buffer quickly.
  io.acceptor.set_option(net::socket_base::receive_buffer_size(4096));
  io.acceptor.bind(kLoopback);
  io.acceptor.listen(16);
  port_ = io.acceptor.local_endpoint().port();
  io.accept();
  thread_ = std::thread([&io] { io.io.run(); });
}

SilentPrinter::~SilentPrinter() {
  close();
  thread_.join();
}

bool SilentPrinter::wait_for_connections(std::size_t count, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(io_->mutex);
      if (io_->taken >= count) return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void SilentPrinter::close() {
  net::post(io_->io, [&io = *io_] {
    boost::system::error_code ignored;
    io.acceptor.close(ignored);
    for (tcp::socket& connection : io.connections) {
      // A close with unread bytes resets the connection.
      connection.set_option(net::socket_base::linger(true, 0), ignored);
      connection.close(ignored);
    }
    io.connections.clear();
  });
}

std::uint16_t refused_port() {
  // Bind a port and close it again without listening: nothing answers there afterwards.
  net::io_context io;
  tcp::acceptor acceptor(io);
  acceptor.open(tcp::v4());
  acceptor.bind(kLoopback);
  return acceptor.local_endpoint().port();
}

}  // namespace quelm::testing
