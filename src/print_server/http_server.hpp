#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "print_server/routes.hpp"

namespace quelm::print_server {

class Connection;

// A complete request, owning its text, and the connection its reply goes to.
struct IncomingRequest {
  Method method = Method::Other;
  unsigned version = 11;  // 10 or 11
  bool keep_alive = true;
  std::string target;
  std::optional<std::string> origin;
  std::optional<std::string> host;
  std::string body;
  std::shared_ptr<Connection> connection;

  Request view() const;
};

// An HTTP/1.1 server on one listener. Its own I/O thread accepts and reads connections
// asynchronously, so an idle, slow or half-sent connection holds up nobody; complete requests are
// handed to the caller of next() one at a time, in the order they were completed.
class HttpServer final {
 public:
  // Listens on "host:port". The failure text is the system's.
  static Result<std::unique_ptr<HttpServer>> open(std::string_view address);

  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;

  // Blocks until a complete request arrives; empty once the server has stopped or failed.
  std::optional<IncomingRequest> next();

  // Queues the reply on the request's connection and returns at once. Writes go out in the order
  // they were queued; a failed write (the client went away) only closes that connection.
  void send(IncomingRequest& request, Reply reply);

  // Stops accepting and makes next() return empty. May be called from any thread.
  void stop();

  struct State;

 private:
  explicit HttpServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quelm::print_server
