// The loopback update server's TLS under Wine, where no OpenSSL runs inside the test process: the
// Linux-side peer terminates TLS on a loopback port of its own and forwards each connection, as
// plain HTTP, to the server in this process. Its certificates name localhost, since Wine does not
// match certificates by IP address.
#include "update_server_core.hpp"
#include "windows_peer.hpp"

namespace quelm::testing {

std::unique_ptr<UpdateServer> UpdateServer::start_https(const ServerIdentity& identity) {
  auto impl = std::make_unique<UpdateServer::Impl>();
  impl->start();
  std::shared_ptr<peer::Connection> connection = peer::Connection::open();
  const nlohmann::json front = connection->ask({
      {"op", "tls_front"},
      {"backend_port", impl->public_port},
      {"certificate", peer::linux_path(identity.certificate_chain)},
      {"private_key", peer::linux_path(identity.private_key)},
  });
  impl->front = std::move(connection);  // the front ends when this connection closes
  impl->public_port = front.at("port").get<std::uint16_t>();
  impl->scheme = "https";
  impl->host = "localhost";
  return std::make_unique<UpdateServer>(std::move(impl));
}

}  // namespace quelm::testing
