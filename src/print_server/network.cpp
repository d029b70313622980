#include "print_server/network.hpp"

#include <array>
#include <chrono>
#include <string>

#include "platform/tcp.hpp"

namespace quelm::print_server {
namespace {

using namespace std::chrono_literals;
constexpr auto kConnectionLimit = 5s;
constexpr auto kWriteLimit = 5s;
// For the whole status query, from the connection to the last answer.
constexpr auto kStatusLimit = 2s;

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

PrinterState query_network_status(std::string_view host, std::uint16_t port) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + kStatusLimit;
  const auto left = [&] {
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  };

  auto addresses = platform::resolve(host, port);
  if (!addresses) return unknown_state("Dirección inválida: " + addresses.error());
  if (addresses->empty()) return unknown_state("No se resolvió la dirección");
  auto connection = platform::TcpConnection::connect(addresses->front(), left());
  if (!connection) return unknown_state("Error de conexión: " + connection.error());

  // Twelve bytes always fit in an empty socket's buffer: the send never waits on the printer.
  std::span<const std::uint8_t> requests = REAL_TIME_STATUS_REQUESTS;
  while (!requests.empty()) {
    auto sent = connection->send_some(requests);
    if (!sent) return unknown_state("Error de escritura: " + sent.error());
    if (*sent == 0) return unknown_state("Error de escritura: failed to write whole buffer");
    requests = requests.subspan(*sent);
  }

  std::array<std::uint8_t, 4> answers{};
  std::size_t received = 0;
  while (received < answers.size()) {
    auto read = connection->receive_some(std::span(answers).subspan(received), left());
    if (!read) {
      if (read.error() == platform::RECEIVE_TIMED_OUT) {
        return unknown_state("Timeout: impresora no responde al estado");
      }
      return unknown_state("Error de lectura: " + read.error());
    }
    if (*read == 0) return unknown_state("La impresora cerró la conexión sin responder al estado");
    received += *read;
  }
  return decode_real_time_status(answers);
}

}  // namespace quelm::print_server
