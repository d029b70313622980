// The loopback update server's TLS, on Asio's OpenSSL streams, in the test process itself.
#include <boost/asio/ssl.hpp>

#include "update_server_core.hpp"

namespace quelm::testing {

std::unique_ptr<UpdateServer> UpdateServer::start_https(const ServerIdentity& identity) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  auto impl = std::make_unique<UpdateServer::Impl>();
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  tls->use_certificate_chain_file(identity.certificate_chain.string());
  tls->use_private_key_file(identity.private_key.string(), asio::ssl::context::pem);
  impl->front = tls;
  impl->scheme = "https";
  Impl& server = *impl;
  impl->session = [&server, &context = *tls](tcp::socket socket) -> asio::awaitable<void> {
    constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
    asio::ssl::stream<tcp::socket> stream(std::move(socket), context);
    auto [handshake_error] =
        co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (handshake_error) co_return;
    co_await server.answer(stream, stream.next_layer());
    // An orderly TLS close, which also ends a body that has no length.
    if (stream.next_layer().is_open()) co_await stream.async_shutdown(use_tuple);
  };
  impl->start();
  return std::make_unique<UpdateServer>(std::move(impl));
}

}  // namespace quelm::testing
