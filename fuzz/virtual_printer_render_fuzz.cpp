// The virtual printer's drawing on any decoded stream: the image is the paper's width, never
// taller than the limit, and no operation draws outside it (the sanitizers watch the drawing).
#include <cstdlib>

#include "check.hpp"
#include "escpos_decoder.hpp"
#include "renderer.hpp"

using quelm::fuzz::require;
namespace vp = quelm::virtual_printer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Opened once: loading the fonts for every input would be most of the work.
  static auto renderer = vp::Renderer::open("/usr/share/fonts/truetype/dejavu");
  if (!renderer) {
    std::fprintf(stderr, "%s\n", renderer.error().c_str());
    std::abort();
  }
  if (size == 0) return 0;
  const vp::PaperWidth paper = data[0] % 2 == 0 ? vp::PaperWidth::Mm58 : vp::PaperWidth::Mm80;
  const std::vector<vp::Operation> operations = vp::decode({data + 1, size - 1});
  const vp::RenderedReceipt receipt = renderer->render(operations, paper);
  require(receipt.image.width == (paper == vp::PaperWidth::Mm58 ? 464 : 640), "paper width");
  require(receipt.image.height <= vp::kMaxReceiptDots + 48, "receipt height limit");
  require(receipt.image.pixels.size() ==
              static_cast<std::size_t>(receipt.image.width) * receipt.image.height,
          "whole image");
  return 0;
}
