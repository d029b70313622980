// Decoding a print request whose `data` holds 1 MiB, as JSON text per second.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "print_server/request.hpp"
#include "text/unicode.hpp"

namespace {

// The count is of array elements, not of text bytes: a value takes one to three digits plus its
// comma, so 1 << 20 elements give roughly 3.7 MB of JSON. The fixed seed yields the same body on
// each run, which keeps timings comparable.
std::string request_body(std::size_t bytes) {
  std::mt19937 random(42);
  std::string body = R"({"usb":false,"host":"127.0.0.1","port":9100,"copies":1,"data":[)";
  for (std::size_t i = 0; i < bytes; ++i) {
    if (i != 0) body.push_back(',');
    body += std::to_string(random() % 256);
  }
  body += "]}";
  return body;
}

void BM_DecodePrintRequest(benchmark::State& state) {
  const std::string body = request_body(1 << 20);
  for (auto _ : state) {
    auto request = quelm::print_server::decode_print_request(body);
    benchmark::DoNotOptimize(request);
  }
  // Counts the JSON text that was read, not the 1 MiB it decodes to.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodePrintRequest)->Unit(benchmark::kMillisecond);

// What the service does before decoding: the UTF-8 check of the body.
void BM_ValidateAndDecode(benchmark::State& state) {
  const std::string body = request_body(1 << 20);
  for (auto _ : state) {
    bool valid = quelm::text::is_valid_utf8(body);
    // Feeding the check's result into the decode keeps the check from being optimised away; both
    // branches become a string_view, so the body isn't copied.
    auto request = quelm::print_server::decode_print_request(valid ? body : std::string_view{});
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ValidateAndDecode)->Unit(benchmark::kMillisecond);

}  // namespace
