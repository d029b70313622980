#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelm::testing {

// How a reply delimits its body.
enum class BodyFraming {
  ContentLength,   // "Content-Length" with the body's size
  CloseDelimited,  // no length: the body ends when the connection closes
  Chunked,         // "Transfer-Encoding: chunked"
  CutShort,        // announces the full length, sends half of the body, then drops the connection
  EndsEarly,       // announces the full length, sends half of the body, then closes in good order
  Stalls,          // announces the full length, sends half of the body, then sends nothing more
                   // while the connection stays open, until the client closes it
};

struct Reply {
  explicit Reply(int status = 200, std::string body = {},
                 BodyFraming framing = BodyFraming::ContentLength,
                 std::vector<std::pair<std::string, std::string>> headers = {})
      : status(status), body(std::move(body)), framing(framing), headers(std::move(headers)) {}

  int status;
  std::string body;
  BodyFraming framing;
  std::vector<std::pair<std::string, std::string>> headers;  // sent first, in this order
  // Bytes of filler ('x') sent after the body in its framing, made as they are sent: a body far
  // larger than a test would hold. The sending stops early when the client goes away.
  std::uint64_t filler = 0;
  // Sent as the Content-Length of a ContentLength reply instead of the body's size; a reply that
  // announces more than it sends ends with the connection closed.
  std::optional<std::uint64_t> announced_length;
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header with this name (compared without case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

// Certificate and key files for a TLS server.
struct ServerIdentity {
  std::filesystem::path certificate_chain;
  std::filesystem::path private_key;
};

// An HTTP or HTTPS server on 127.0.0.1 with a port of its own, for update clients under test. It
// answers every request with the reply registered for its exact target (path and query), or 404,
// and always closes the connection after the reply. Requests are recorded. Runs on a thread of its
// own until it is destroyed.
class UpdateServer {
 public:
  static std::unique_ptr<UpdateServer> start_https(const ServerIdentity& identity);
  static std::unique_ptr<UpdateServer> start_http();
  ~UpdateServer();

  void serve(std::string target, Reply reply);
  std::uint16_t port() const;
  std::vector<RecordedRequest> requests() const;

  // "https://127.0.0.1:PORT" (or http) followed by `target`; under Wine an https server is
  // "https://localhost:PORT", the name its certificate carries.
  std::string url(std::string_view target) const;

  struct Impl;
  explicit UpdateServer(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// A loopback port that nothing listens on: connections to it are refused.
std::uint16_t refused_loopback_port();

// A listener on 127.0.0.1 that never accepts: connections complete in the system's queue, and
// what they send is never read or answered.
class SilentListener {
 public:
  static std::unique_ptr<SilentListener> open();
  ~SilentListener();

  // "http://127.0.0.1:PORT" followed by `target`.
  std::string url(std::string_view target) const;

  struct Impl;
  explicit SilentListener(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// A proxy on 127.0.0.1 with a port of its own that tunnels CONNECT requests, the way HTTPS goes
// through a proxy. Whatever host a CONNECT names, the tunnel leads to that port on 127.0.0.1, so
// a test can name its loopback server by a name that is not loopback-looking while nothing leaves
// this machine. Each request's target ("host:port", or the request line of anything but CONNECT,
// which is answered 405) is recorded.
class ConnectProxy {
 public:
  static std::unique_ptr<ConnectProxy> start();
  ~ConnectProxy();

  std::uint16_t port() const;
  std::vector<std::string> targets() const;

  struct Impl;
  explicit ConnectProxy(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Sets this user's system proxy to `proxy` ("127.0.0.1:PORT") for as long as it lives, and puts
// back what was there: on Windows the user's Internet settings, elsewhere the usual proxy
// variables (with no host kept away from the proxy).
class SystemProxySetting {
 public:
  explicit SystemProxySetting(const std::string& proxy);
  ~SystemProxySetting();
  SystemProxySetting(const SystemProxySetting&) = delete;
  SystemProxySetting& operator=(const SystemProxySetting&) = delete;

  struct Saved;

 private:
  std::unique_ptr<Saved> saved_;
};

}  // namespace quelm::testing
