// The receipt printer's decoder on any stream: never more than the limits hold, valid UTF-8 text,
// barcode values inside their tables, every byte accounted for, and the same operations whether
// the stream comes whole or in pieces (the first byte chooses their size).
#include <string>
#include <vector>

#include "check.hpp"
#include "escpos_decoder.hpp"
#include "text/unicode.hpp"

using quelm::fuzz::require;
namespace vp = quelm::virtual_printer;

namespace {

// Text, and runs of one control character, may be cut into several operations where the pieces
// of a stream meet; joined they are the same.
std::vector<vp::Operation> join_runs(const std::vector<vp::Operation>& operations) {
  std::vector<vp::Operation> joined;
  for (const vp::Operation& operation : operations) {
    const auto* text = std::get_if<vp::Text>(&operation);
    auto* previous_text = joined.empty() ? nullptr : std::get_if<vp::Text>(&joined.back());
    const auto* skipped = std::get_if<vp::Skipped>(&operation);
    auto* previous_skipped = joined.empty() ? nullptr : std::get_if<vp::Skipped>(&joined.back());
    if (text != nullptr && previous_text != nullptr) {
      previous_text->utf8 += text->utf8;
    } else if (skipped != nullptr && previous_skipped != nullptr &&
               skipped->reason == "control character" &&
               previous_skipped->reason == skipped->reason &&
               previous_skipped->bytes == skipped->bytes &&
               previous_skipped->offset + previous_skipped->length == skipped->offset) {
      previous_skipped->length += skipped->length;
    } else {
      joined.push_back(operation);
    }
  }
  return joined;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] % 17 + 1;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  const std::vector<vp::Operation> whole = vp::decode(stream);
  for (const vp::Operation& operation : whole) {
    if (const auto* text = std::get_if<vp::Text>(&operation)) {
      require(quelm::text::is_valid_utf8(text->utf8), "text is valid UTF-8");
      require(!text->utf8.empty(), "no empty text");
    } else if (const auto* image = std::get_if<vp::RasterImage>(&operation)) {
      require(image->bits.size() == static_cast<std::size_t>(image->width / 8) * image->height,
              "an image holds its rows");
      require(image->bits.size() <= vp::kMaxImageBytes, "an image stays under the limit");
    } else if (const auto* barcode = std::get_if<vp::Barcode>(&operation)) {
      const int limit = barcode->symbology == vp::Symbology::Ean13 ? 10 : 106;
      for (const int value : barcode->data) require(value >= 0 && value < limit, "barcode value");
      require(barcode->symbology != vp::Symbology::Ean13 || barcode->data.size() == 13,
              "EAN-13 has 13 digits");
    } else if (const auto* skipped = std::get_if<vp::Skipped>(&operation)) {
      require(skipped->bytes.size() <= vp::kShownBytes, "shown bytes are few");
      require(skipped->offset <= stream.size(), "skipped inside the stream");
    }
  }

  vp::Decoder decoder;
  std::vector<vp::Operation> pieces;
  for (std::size_t i = 0; i < stream.size(); i += piece) {
    auto decoded = decoder.feed(stream.subspan(i, std::min(piece, stream.size() - i)));
    pieces.insert(pieces.end(), decoded.begin(), decoded.end());
  }
  auto rest = decoder.finish();
  pieces.insert(pieces.end(), rest.begin(), rest.end());
  require(join_runs(pieces) == join_runs(whole), "pieces decode as the whole");

  // Every byte accounted for: the decoder went through the whole stream, and what it passed over
  // lies in the stream in order, no byte twice. Only a command that the stream ends inside of
  // may claim bytes past the end, and then notes of no length say so (one for the command, one
  // for the NV bit images of an FS q that did not come).
  require(decoder.decoded_bytes() == stream.size(), "every byte decoded or passed over");
  std::uint64_t covered = 0;
  bool cut_short = false;
  for (const vp::Operation& operation : whole) {
    const auto* skipped = std::get_if<vp::Skipped>(&operation);
    if (skipped == nullptr) continue;
    if (skipped->length == 0) {
      require(skipped->offset == stream.size(), "a note of no length is at the end");
      cut_short = true;
      continue;
    }
    require(!cut_short, "no bytes passed over after the end of the stream");
    require(skipped->offset >= covered, "passed-over bytes in order, none twice");
    covered = skipped->offset + skipped->length;
  }
  require(covered <= stream.size() || cut_short, "passed over only bytes of the stream");
  return 0;
}
