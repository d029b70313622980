// The loopback update server, on Boost.Asio (with its TLS streams) and Boost.Beast for reading
// requests. Replies are written as raw bytes so that tests can send framings a strict HTTP library
// would refuse to produce (a malformed length, a body cut short).
#include "update_server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <mutex>
#include <thread>

namespace quelm::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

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
    case BodyFraming::CutShort:
      head += fmt::format("Content-Length: {}\r\n", reply.body.size());
      break;
    case BodyFraming::Chunked:
      head += "Transfer-Encoding: chunked\r\n";
      break;
    case BodyFraming::CloseDelimited:
      break;
  }
  return head + "Connection: close\r\n\r\n";
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equal_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

struct UpdateServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  std::thread thread;

  mutable std::mutex mutex;
  std::map<std::string, Reply, std::less<>> replies;
  std::vector<RecordedRequest> recorded;

  Reply reply_for(const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    recorded.push_back(request);
    const auto found = replies.find(request.target);
    return found == replies.end() ? Reply(404, "not found") : found->second;
  }

  template <typename Stream>
  asio::awaitable<void> answer(Stream& stream, tcp::socket& socket) {
    beast::flat_buffer buffer;
    http::request<http::empty_body> request;
    auto [read_error, read_size] = co_await http::async_read(stream, buffer, request, kUseTuple);
    if (read_error) co_return;
    RecordedRequest recorded_request;
    recorded_request.method = request.method_string();
    recorded_request.target = request.target();
    for (const auto& field : request) {
      recorded_request.headers.emplace_back(std::string(field.name_string()),
                                            std::string(field.value()));
    }
    const Reply reply = reply_for(recorded_request);

    std::string bytes = reply_head(reply);
    if (reply.framing == BodyFraming::Chunked) {
      constexpr std::size_t kChunk = 1000;
      for (std::size_t at = 0; at < reply.body.size(); at += kChunk) {
        const std::string_view part = std::string_view(reply.body).substr(at, kChunk);
        bytes += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
      }
      bytes += "0\r\n\r\n";
    } else if (reply.framing == BodyFraming::CutShort) {
      bytes += reply.body.substr(0, reply.body.size() / 2);
    } else {
      bytes += reply.body;
    }
    auto [write_error, written] =
        co_await asio::async_write(stream, asio::buffer(bytes), kUseTuple);
    if (write_error || reply.framing == BodyFraming::CutShort) {
      // Dropped without an orderly TLS close, as a server that dies mid-body would.
      boost::system::error_code ignored;
      socket.close(ignored);
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    if (tls) {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
      auto [handshake_error] =
          co_await stream.async_handshake(asio::ssl::stream_base::server, kUseTuple);
      if (handshake_error) co_return;
      co_await answer(stream, stream.next_layer());
      // An orderly TLS close, which also ends a body that has no length.
      if (stream.next_layer().is_open()) co_await stream.async_shutdown(kUseTuple);
    } else {
      co_await answer(socket, socket);
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(kUseTuple);
      if (error) co_return;
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }

  void start() {
    acceptor.open(tcp::v4());
    acceptor.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    acceptor.listen();
    asio::co_spawn(io, accept_loop(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
};

UpdateServer::UpdateServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UpdateServer::~UpdateServer() {
  impl_->io.stop();
  impl_->thread.join();
}

std::unique_ptr<UpdateServer> UpdateServer::start_https(const ServerIdentity& identity) {
  auto impl = std::make_unique<Impl>();
  impl->tls.emplace(asio::ssl::context::tls_server);
  impl->tls->use_certificate_chain_file(identity.certificate_chain.string());
  impl->tls->use_private_key_file(identity.private_key.string(), asio::ssl::context::pem);
  impl->start();
  return std::make_unique<UpdateServer>(std::move(impl));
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

std::uint16_t UpdateServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::vector<RecordedRequest> UpdateServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::string UpdateServer::url(std::string_view target) const {
  return fmt::format("{}://127.0.0.1:{}{}", impl_->tls ? "https" : "http", port(), target);
}

std::uint16_t refused_loopback_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();  // closed again when the acceptor goes
}

}  // namespace quelm::testing
