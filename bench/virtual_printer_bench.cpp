// The virtual printer on a typical receipt (a centred heading, twenty item lines, a total in
// large type, a barcode and a QR code, on 80 mm paper): decoding and drawing, and the PNG file
// it then writes.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "escpos_decoder.hpp"
#include "png.hpp"
#include "renderer.hpp"

namespace vp = quelm::virtual_printer;

namespace {

std::string typical_receipt() {
  const std::string esc = "\x1b";
  const std::string gs = "\x1d";
  // The literals are split after each hex escape because C++ lets such an escape swallow following
  // hex digits: "\x11CAFE" would be read as one number. Zero parameters are built with
  // std::string(1, '\0'), since appending a literal "\0" stops at the NUL and adds nothing.
  std::string stream = esc + "@" + esc + "a\x01" + gs + "!\x11" + "CAFE CENTRAL\n" + gs + "!" +
                       std::string(1, '\0') + "Calle Mayor 1, Madrid\n" + esc + "a" +
                       std::string(1, '\0') + std::string(48, '-') + "\n";
  for (int i = 1; i <= 20; ++i) {
    // Each line is 2 + 15 + 20 + 10 = 47 characters, one less than the dashed rule. The prices sum
    // to 210 * 1.25 = 262.50, the total printed below.
    stream += fmt::format("{:2} x Item number {:<20}{:>10.2f}\n", i % 3 + 1, i, i * 1.25);
  }
  stream += std::string(48, '-') + "\n" + esc + "E\x01" + gs + "!\x11" + "TOTAL    262.50\n" + gs +
            "!" + std::string(1, '\0') + esc + "E" + std::string(1, '\0') + esc + "a\x01" + gs +
            "h\x50" + gs + "H\x02" + gs + "kC\x0c" + "590123412345";
  const std::string url = "https://example.com/r/20261217-0042";
  // Each "(k" command starts with a two-byte length, low byte first, counting what follows it. The
  // URL's command adds 3 for the bytes 49, 80, 48; with the high byte fixed at 0, the URL can have
  // at most 252 bytes.
  stream += gs + "(k" + std::string{3, 0, 49, 67, 5} + gs + "(k" +
            std::string{static_cast<char>(url.size() + 3), 0, 49, 80, 48} + url + gs + "(k" +
            std::string{3, 0, 49, 81, 48} + esc + "d\x04" + gs + "V" + std::string(1, '\0');
  return stream;
}

// Opened on the first call and then shared by both benchmarks.
vp::Renderer& renderer() {
  static auto opened = vp::Renderer::open(QUELM_VIRTUAL_PRINTER_FONT_FOLDER);
  if (!opened) std::abort();
  return *opened;
}

void BM_DecodeAndDrawTypicalReceipt(benchmark::State& state) {
  const std::string stream = typical_receipt();
  for (auto _ : state) {
    const auto operations = vp::decode(vp::as_bytes(stream));
    auto receipt = renderer().render(operations, vp::PaperWidth::Mm80);
    benchmark::DoNotOptimize(receipt);
  }
}
BENCHMARK(BM_DecodeAndDrawTypicalReceipt)->Unit(benchmark::kMillisecond);

void BM_WriteTypicalReceiptPng(benchmark::State& state) {
  // Drawn once before the loop, so that only writing the file is timed.
  const auto receipt =
      renderer().render(vp::decode(vp::as_bytes(typical_receipt())), vp::PaperWidth::Mm80);
  // The process id keeps simultaneous runs from writing the same file.
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / fmt::format("quelm-bench-receipt-{}.png", getpid());
  for (auto _ : state) {
    if (!vp::write_png(path, receipt.image)) state.SkipWithError("cannot write the PNG");
  }
  state.counters["height"] = receipt.image.height;
  std::filesystem::remove(path);
}
BENCHMARK(BM_WriteTypicalReceiptPng)->Unit(benchmark::kMillisecond);

}  // namespace
