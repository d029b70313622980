#include "print_server/network.hpp"

#include <chrono>
#include <string>

#include "platform/tcp.hpp"

namespace quelm::print_server {
namespace {

using namespace std::chrono_literals;
constexpr auto kConnectionLimit = 5s;
constexpr auto kWriteLimit = 5s;

}  // namespace

Result<void> send_network(std::string_view host, std::uint16_t port,
                          std::span<const std::uint8_t> data) {
  auto addresses = platform::resolve(host, port);
  if (!addresses) return failure("Dirección inválida: " + addresses.error());
  if (addresses->empty()) return failure("No se resolvió la dirección");

  // Only the first address is tried, in the resolver's order.
  auto connection = platform::TcpConnection::connect(addresses->front(), kConnectionLimit);
  if (!connection) return failure("Error de conexión: " + connection.error());

  // Without the limit a printer that stops reading would hold the service forever; if it cannot
  // be set the attempt goes on all the same.
  [[maybe_unused]] auto limited = connection->set_send_timeout(kWriteLimit);

  while (!data.empty()) {
    auto sent = connection->send_some(data);
    if (!sent) return failure("Error de escritura: " + sent.error());
    if (*sent == 0) return failure("Error de escritura: failed to write whole buffer");
    data = data.subspan(*sent);
  }
  return {};
}

bool probe_network(std::string_view host, std::uint16_t port) {
  auto addresses = platform::resolve(host, port);
  if (!addresses || addresses->empty()) return false;
  return platform::TcpConnection::connect(addresses->front(), kConnectionLimit).has_value();
}

}  // namespace quelm::print_server
