#pragma once

// Loopback peers for tests: a raw HTTP client and a stand-in network printer. Everything here
// talks to 127.0.0.1 only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quelm::testing {

// A connected TCP client socket, closed on destruction.
class Client {
 public:
  explicit Client(std::uint16_t port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(std::string_view bytes);
  // Reads one HTTP response: the head as received (status line and header lines, CRLF-separated,
  // without the blank line) and the body, de-chunked. `head_only` for replies to HEAD.
  struct Response {
    std::string head;
    std::string body;
    bool chunked = false;
  };
  Response read_response(bool head_only = false);
  // True when anything (bytes or the end) arrives within `limit`.
  bool readable_within(std::chrono::milliseconds limit);
  // True when the server closed the connection (EOF) within `limit`.
  bool closed_within(std::chrono::milliseconds limit);
  void close();

 private:
  std::string read_line();
  char read_byte();
  struct Socket;
  std::unique_ptr<Socket> socket_;
  std::string pending_;
};

// Sends one request with "Connection: close" semantics left to the caller and returns the reply.
Client::Response round_trip(std::uint16_t port, std::string_view request, bool head_only = false);

// The value of a header in a response head, or "" when absent.
std::string header_value(std::string_view head, std::string_view name);

// A stand-in raw printer: a loopback listener that accepts connections one after the other and
// reads each to its end.
class Printer {
 public:
  struct Job {
    std::string bytes;
    std::chrono::steady_clock::time_point accepted;
  };

  // How a printer reads: as fast as bytes come, or a few KiB a tenth of a second until release(),
  // as a slow printer would (a sender with a few MiB to send goes on for minutes, never idle long
  // enough for its write limit).
  enum class Reading { AtOnce, Slowly };

  // Accepts at most `accept_limit` connections, then closes its listener so that further
  // connections are refused.
  explicit Printer(int accept_limit = 1 << 20, Reading reading = Reading::AtOnce);
  ~Printer();
  std::uint16_t port() const { return port_; }
  // The connections received so far that have ended.
  std::vector<Job> jobs();
  // Waits until `count` connections have ended, or `limit` has passed.
  std::vector<Job> wait_for(std::size_t count, std::chrono::milliseconds limit);
  // Waits until `count` connections have been accepted, or `limit` has passed; true if they were.
  bool wait_for_accepted(int count, std::chrono::milliseconds limit);
  // Reads as fast as bytes come from now on.
  void release();

 private:
  struct Io;
  std::unique_ptr<Io> io_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<Job> jobs_;
  int accepted_ = 0;
  std::thread thread_;
};

// A stand-in printer that takes connections and never reads from them, so that a sender blocks
// once a few MiB are in flight. close() resets them, which ends such a send at once.
class SilentPrinter {
 public:
  SilentPrinter();
  ~SilentPrinter();
  std::uint16_t port() const { return port_; }
  // Waits until `count` connections have been taken, or `limit` has passed; true if they were.
  bool wait_for_connections(std::size_t count, std::chrono::milliseconds limit);
  void close();

 private:
  struct Io;
  std::unique_ptr<Io> io_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A loopback port that nothing listens on (connections are refused).
std::uint16_t refused_port();

}  // namespace quelm::testing
