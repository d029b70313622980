// The loopback update server's plain HTTP core, on Boost.Asio, with Boost.Beast for reading
// requests. Replies are written as raw bytes so that tests can send framings a strict HTTP library
// would refuse to produce (a malformed length, a body cut short).
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <charconv>
#include <tuple>

#include "text/ascii.hpp"
#include "update_server_core.hpp"

namespace quelm::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Asio operations given this token yield a tuple led by the error code instead of throwing, so the
// coroutines below test for failure and simply return.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Codes outside the switch, such as the 301 and 307 of the redirect tests, get a placeholder
// phrase, since HTTP clients go by the number.
std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Whatever";
  }
}

std::string reply_head(const Reply& reply) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason(reply.status));
  for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
  switch (reply.framing) {
    case BodyFraming::ContentLength:
      // A body of 10 bytes with a filler of 5 announces 15, unless announced_length replaces that
      // sum.
      head += fmt::format("Content-Length: {}\r\n",
                          reply.announced_length.value_or(reply.body.size() + reply.filler));
      break;
    case BodyFraming::CutShort:
    case BodyFraming::EndsEarly:
    case BodyFraming::Stalls:
      head += fmt::format("Content-Length: {}\r\n", reply.body.size());
      break;
    case BodyFraming::Chunked:
      head += "Transfer-Encoding: chunked\r\n";
      break;
    // With neither a length nor chunks, only the end of the connection tells the client that the
    // body is complete.
    case BodyFraming::CloseDelimited:
      break;
  }
  return head + "Connection: close\r\n\r\n";
}

}  // namespace

// A header that is present but empty gives an empty string, which callers can tell apart from a
// missing one.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (text::equal_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

// The default handler; a TLS front has to replace it before start(), after which the server thread
// reads it.
UpdateServer::Impl::Impl()
    : session([this](tcp::socket socket) { return plain_session(std::move(socket)); }) {}

// Runs on the server thread while serve() and requests() run on the caller's, hence the lock. The
// request is recorded before the lookup, so a 404 is recorded too, and before any answer, so a
// client holding a reply can count on finding its request. The reply is returned as a copy, which
// stays intact if serve() replaces the entry while it is being sent.
Reply UpdateServer::Impl::reply_for(const RecordedRequest& request) {
  std::lock_guard lock(mutex);
  recorded.push_back(request);
  const auto found = replies.find(request.target);
  return found == replies.end() ? Reply(404, "not found") : found->second;
}

// Builds everything up to the filler, which answer() sends afterwards in pieces.
std::string UpdateServer::Impl::reply_bytes(const Reply& reply) {
  std::string bytes = reply_head(reply);
  if (reply.framing == BodyFraming::Chunked) {
    constexpr std::size_t kChunk = 1000;
    // A body of 2500 bytes becomes chunks of 1000, 1000 and 500, with the sizes written in
    // hexadecimal as 3e8, 3e8 and 1f4. An empty body adds no chunk here, because a chunk of size
    // zero would end the body.
    for (std::size_t at = 0; at < reply.body.size(); at += kChunk) {
      const std::string_view part = std::string_view(reply.body).substr(at, kChunk);
      bytes += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
    }
    // With filler to come, the last chunk is sent after it.
    if (reply.filler == 0) bytes += "0\r\n\r\n";
  } else if (reply.framing == BodyFraming::CutShort || reply.framing == BodyFraming::EndsEarly ||
             reply.framing == BodyFraming::Stalls) {
    // The head announced the full size: a body of 11 bytes announces 11 and sends 5. An empty body
    // has nothing to hold back.
    bytes += reply.body.substr(0, reply.body.size() / 2);
  } else {
    bytes += reply.body;
  }
  return bytes;
}

// In chunked framing each piece is a whole chunk, so `size` must not be zero, or the piece would
// end the body early. answer() asks for pieces only while filler is left.
std::string UpdateServer::Impl::filler_piece(const Reply& reply, std::size_t size) {
  std::string piece(size, 'x');
  if (reply.framing == BodyFraming::Chunked) piece = fmt::format("{:x}\r\n{}\r\n", size, piece);
  return piece;
}

void UpdateServer::Impl::drop(tcp::socket& socket) {
  // Lingering for no time makes the close a reset: a TLS front in another process then drops
  // its client's connection the same way instead of ending it in good order.
  boost::system::error_code ignored;
  // The option must be set before the close that acts on it. Afterwards the socket is no longer
  // open, which is how the TLS session knows to skip its orderly shutdown.
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

asio::awaitable<void> UpdateServer::Impl::plain_session(tcp::socket socket) {
  co_await answer(socket, socket);
  boost::system::error_code ignored;
  // Ends the sending side after the reply, which is also what completes a close-delimited body.
  // The error is ignored because drop() may already have closed the socket.
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> UpdateServer::Impl::accept_loop() {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(kUseTuple);
    if (error) co_return;
    // Each connection gets its own coroutine, so a stalled reply does not hold up later clients
    // although one thread runs them all.
    asio::co_spawn(io, session(std::move(socket)), asio::detached);
  }
}

void UpdateServer::Impl::start() {
  acceptor.open(tcp::v4());
  acceptor.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  acceptor.listen();
  // Port 0 let the system choose, so the real port is known only after the bind.
  public_port = acceptor.local_endpoint().port();
  // Queued before the thread starts, because run() returns at once when the context has no work.
  asio::co_spawn(io, accept_loop(), asio::detached);
  thread = std::thread([this] { io.run(); });
}

UpdateServer::UpdateServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UpdateServer::~UpdateServer() {
  // Stopping makes run() return without waiting for open sessions, stalled ones included. The join
  // has to follow before impl_ goes, since destroying a joinable thread terminates the process.
  impl_->io.stop();
  impl_->thread.join();
}

std::unique_ptr<UpdateServer> UpdateServer::start_http() {
  auto impl = std::make_unique<Impl>();
  impl->start();
  return std::make_unique<UpdateServer>(std::move(impl));
}

void UpdateServer::serve(std::string target, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->replies.insert_or_assign(std::move(target), std::move(reply));
}

std::uint16_t UpdateServer::port() const { return impl_->public_port; }

std::vector<RecordedRequest> UpdateServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

// `target` is appended unchanged, so it brings its own leading slash; an empty one gives the bare
// origin, as a proxy setting needs.
std::string UpdateServer::url(std::string_view target) const {
  return fmt::format("{}://{}:{}{}", impl_->scheme, impl_->host, port(), target);
}

std::uint16_t refused_loopback_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();  // closed again when the acceptor goes
}

struct SilentListener::Impl {
  asio::io_context io;
  // This constructor already binds and listens, so the system completes connections although the
  // context is never run.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
};

SilentListener::SilentListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SilentListener::~SilentListener() = default;

std::unique_ptr<SilentListener> SilentListener::open() {
  return std::make_unique<SilentListener>(std::make_unique<Impl>());
}

std::string SilentListener::url(std::string_view target) const {
  return fmt::format("http://127.0.0.1:{}{}", impl_->acceptor.local_endpoint().port(), target);
}

struct ConnectProxy::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<std::string> targets;

  // Copies one direction of the tunnel until its source closes, then ends that direction.
  static asio::awaitable<void> copy(tcp::socket& from, tcp::socket& to) {
    std::array<char, 64 * 1024> buffer;
    for (;;) {
      auto [read_error, size] = co_await from.async_read_some(asio::buffer(buffer), kUseTuple);
      if (read_error) break;
      auto [write_error, written] =
          co_await asio::async_write(to, asio::buffer(buffer.data(), size), kUseTuple);
      if (write_error) break;
    }
    boost::system::error_code ignored;
    // Passes the end of the stream on as a half-close, leaving the opposite direction free to
    // finish.
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> session(tcp::socket client) {
    std::string head;
    // `size` counts up to and including the blank line, while `head` may already hold bytes beyond
    // it.
    auto [error, size] =
        co_await asio::async_read_until(client, asio::dynamic_buffer(head), "\r\n\r\n", kUseTuple);
    if (error) co_return;
    const std::string line = head.substr(0, head.find("\r\n"));
    const bool connect = line.starts_with("CONNECT ");
    // The 8 skips "CONNECT ", so "CONNECT updates.test:443 HTTP/1.1" gives "updates.test:443".
    const std::string target =
        connect ? line.substr(8, line.find(' ', 8) == std::string::npos ? std::string::npos
                                                                        : line.find(' ', 8) - 8)
                : line;
    {
      std::lock_guard lock(mutex);
      targets.push_back(target);
    }
    // The last colon is the one before the port, even in "[::1]:443". The port stays 0 when it is
    // missing, not a number or too large, as in "host:70000".
    const auto colon = target.rfind(':');
    std::uint16_t port = 0;
    if (connect && colon != std::string::npos) {
      std::from_chars(target.data() + colon + 1, target.data() + target.size(), port);
    }
    tcp::socket server(client.get_executor());
    // Starts out as a failure, so a target without a usable port is answered 502 with no
    // connection attempted.
    boost::system::error_code connect_error = asio::error::invalid_argument;
    if (port != 0) {
      std::tie(connect_error) = co_await server.async_connect(
          tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), kUseTuple);
    }
    // The method is tested first because connect_error is normally set for other methods too.
    const std::string answer =
        !connect        ? "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n"
        : connect_error ? "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"
                        : "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await asio::async_write(client, asio::buffer(answer), kUseTuple);
    if (!connect || connect_error) co_return;
    // Bytes the client sent after its request head belong to the tunnel.
    const std::string early = head.substr(size);
    if (!early.empty()) co_await asio::async_write(server, asio::buffer(early), kUseTuple);
    using asio::experimental::awaitable_operators::operator&&;
    // Waits for both directions, since either may end first; the two sockets live in this frame
    // and must outlast both copies.
    co_await (copy(client, server) && copy(server, client));
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(kUseTuple);
      if (error) co_return;
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }
};

ConnectProxy::ConnectProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ConnectProxy::~ConnectProxy() {
  impl_->io.stop();
  impl_->thread.join();
}

std::unique_ptr<ConnectProxy> ConnectProxy::start() {
  auto impl = std::make_unique<Impl>();
  impl->acceptor.listen();
  asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
  // Refers to the Impl itself, which stays in place when the unique_ptr is moved into the proxy
  // below.
  Impl& running = *impl;
  impl->thread = std::thread([&running] { running.io.run(); });
  return std::make_unique<ConnectProxy>(std::move(impl));
}

std::uint16_t ConnectProxy::port() const { return impl_->acceptor.local_endpoint().port(); }

std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->targets;
}

}  // namespace quelm::testing
