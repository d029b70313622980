#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "print_server/routes.hpp"

namespace quelm::print_server {

class Connection;

// How much the service takes on at once. A request beyond a limit gets an error reply (413, 503)
// or, for connections, is closed at once; it never costs the requests already taken.
struct ServiceLimits {
  // Bytes of one request body, announced or counted while it arrives.
  std::size_t max_body = std::size_t{64} << 20;
  // Requests waiting in each lane: print jobs and connection tests for the one that runs, and
  // printer queries for a free query thread.
  std::size_t max_waiting = 64;
  std::size_t max_connections = 1024;
};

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

// What the I/O thread may answer by itself. Both run on that thread and must be quick; the port
// is the one listened on.
struct Screening {
  // Given a request's head (its body not read yet): a reply that refuses it, after which the
  // connection is closed with the body unread, or nothing to read on.
  std::function<std::optional<Reply>(const Request& head, std::uint16_t port)> head;
  // Given a whole request: the lane it is answered in.
  std::function<Lane(const Request& request)> lane;
  // Given a whole request of the lane AtOnce: its reply.
  std::function<Reply(const Request& request, std::uint16_t port)> at_once;
};

// An HTTP/1.1 server on one listener. Its own I/O thread accepts and reads connections
// asynchronously, so an idle, slow or half-sent connection holds up nobody, and answers what the
// screening allows at once; the other complete requests wait in their lane's queue and are handed
// to the callers of next() for that lane one at a time, in the order they were completed.
class HttpServer final {
 public:
  // Listens on "host:port". The failure text is the system's.
  static Result<std::unique_ptr<HttpServer>> open(std::string_view address, ServiceLimits limits,
                                                  Screening screening);

  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;

  // Blocks until a complete request of `lane` (Printers or Queries) arrives; empty once the
  // server has stopped or failed. Several threads may wait on one lane.
  std::optional<IncomingRequest> next(Lane lane);

  // Queues the reply on the request's connection and returns at once. Writes go out in the order
  // they were queued; a failed write (the client went away) only closes that connection.
  void send(IncomingRequest& request, Reply reply);

  // From now on a request for the printers lane gets the 503 busy reply instead of a place in
  // the queue; the requests already handed over or waiting, of both lanes, still run. Blocks until
  // each of those has had its reply written (or lost its connection), or until `limit` has
  // passed; true when none is left. May be called from any thread, and again.
  bool drain(std::chrono::milliseconds limit);

  // Stops accepting and makes next() return empty. May be called from any thread.
  void stop();

  struct State;

 private:
  explicit HttpServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quelm::print_server
