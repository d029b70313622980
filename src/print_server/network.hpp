#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/result.hpp"
#include "print_server/printer_state.hpp"

namespace quelm::print_server {

// One delivery attempt of one copy to a raw TCP printer port: resolve, connect to the first
// address within 5 seconds, write everything with a 5-second send limit, close. Nothing is read
// from the printer. The failure texts begin "Dirección inválida: ", "No se resolvió la
// dirección", "Error de conexión: " or "Error de escritura: ".
Result<void> send_network(std::string_view host, std::uint16_t port,
                          std::span<const std::uint8_t> data);

// True when a connection to the first address of host and port completes within 5 seconds; the
// connection is closed at once without sending anything.
bool probe_network(std::string_view host, std::uint16_t port);

// Asks a raw TCP printer its real-time status: connects to the first address, sends
// REAL_TIME_STATUS_REQUESTS and nothing else, reads the four answers and closes, all within
// 2 seconds. A printer that cannot be reached, stays silent or answers something that is no
// status is Unknown, with the reason.
PrinterState query_network_status(std::string_view host, std::uint16_t port);

}  // namespace quelm::print_server
