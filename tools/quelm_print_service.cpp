// Runs the print service alone, in the foreground, with the built-in settings: for development,
// benchmarks and machines without a display.
#include "print_server/service.hpp"

int main() {
  quelm::print_server::serve();
  return 1;  // serve() returns only when the service cannot listen or its listener failed
}
