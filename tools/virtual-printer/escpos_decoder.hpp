#pragma once

// The command language of raw receipt printers, decoded into print operations. Pure: bytes in,
// operations out, no I/O. A stream may arrive in pieces of any size; a command split between two
// pieces is decoded once its last byte is there.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace quelm::virtual_printer {

enum class Alignment { Left, Center, Right };

// ESC @: every setting back to its power-on value.
struct Initialize {
  bool operator==(const Initialize&) const = default;
};
// Printable characters, already translated from the selected code page to UTF-8.
struct Text {
  std::string utf8;
  bool operator==(const Text&) const = default;
};
// HT: moves to the next tab position (every 8 characters).
struct HorizontalTab {
  bool operator==(const HorizontalTab&) const = default;
};
// GS B n: white characters on black.
struct SetReverse {
  bool on = false;
  bool operator==(const SetReverse&) const = default;
};
// LF: prints the line and feeds one line.
struct LineFeed {
  bool operator==(const LineFeed&) const = default;
};
// ESC d n: prints the line and feeds n lines.
struct FeedLines {
  int lines = 0;
  bool operator==(const FeedLines&) const = default;
};
// ESC J n: prints the line and feeds n dots.
struct FeedDots {
  int dots = 0;
  bool operator==(const FeedDots&) const = default;
};
// ESC 2 (the default, kDefaultLineSpacing) and ESC 3 n.
struct SetLineSpacing {
  int dots = 0;
  bool operator==(const SetLineSpacing&) const = default;
};
struct SetBold {
  bool on = false;
  bool operator==(const SetBold&) const = default;
};
// ESC - n: 0 (off), 1 or 2 dots thick.
struct SetUnderline {
  int thickness = 0;
  bool operator==(const SetUnderline&) const = default;
};
enum class Font { A, B };
// ESC M n.
struct SelectFont {
  Font font = Font::A;
  bool operator==(const SelectFont&) const = default;
};
// ESC ! n: several settings at once.
struct SetPrintMode {
  Font font = Font::A;
  bool bold = false;
  bool double_height = false;
  bool double_width = false;
  bool underline = false;
  bool operator==(const SetPrintMode&) const = default;
};
// GS ! n: width and height multipliers, 1 to 8.
struct SetCharacterSize {
  int width = 1;
  int height = 1;
  bool operator==(const SetCharacterSize&) const = default;
};
struct SetAlignment {
  Alignment alignment = Alignment::Left;
  bool operator==(const SetAlignment&) const = default;
};
// ESC t n, with the printer's number of the code page (0 = CP437, 19 = CP858, ...).
struct SelectCodePage {
  int page = 0;
  bool operator==(const SelectCodePage&) const = default;
};
// GS V and its kin: ends the receipt.
struct Cut {
  bool operator==(const Cut&) const = default;
};
// GS v 0: a bit image, one bit per dot, most significant bit leftmost, rows of
// (width + 7) / 8 bytes. Each dot is drawn scale_x by scale_y dots large.
struct RasterImage {
  int width = 0;
  int height = 0;
  int scale_x = 1;
  int scale_y = 1;
  std::vector<std::uint8_t> bits;
  bool operator==(const RasterImage&) const = default;
};
enum class Symbology { Ean13, Code128 };
enum class TextPosition { None, Above, Below, Both };
// GS k, with the height (GS h), module width (GS w) and text position (GS H) in force. For EAN-13
// `data` holds the 13 digits (check digit included); for CODE128 the symbol values from start
// code to check value (without the stop code), and `text` what is printed beside the bars.
struct Barcode {
  Symbology symbology = Symbology::Ean13;
  std::vector<int> data;
  std::string text;
  int height = 162;
  int module_width = 3;
  TextPosition text_position = TextPosition::None;
  bool operator==(const Barcode&) const = default;
};
enum class QrLevel { L, M, Q, H };
// GS ( k print: the stored QR code data with the module size and error correction level in force.
struct QrCode {
  std::string data;
  int module_size = 3;
  QrLevel level = QrLevel::L;
  bool operator==(const QrCode&) const = default;
};
// The status requests a printer answers with one byte: DLE EOT 1 to 4 (printer, offline cause,
// error cause, roll paper sensor) and GS r 1 and 2 (paper sensor, drawer connector).
enum class StatusQuery { Printer, OfflineCause, ErrorCause, RollPaper, PaperSensor, Drawer };
// A status request, answered from the printer's state at the moment it is taken.
struct StatusRequest {
  StatusQuery query = StatusQuery::Printer;
  bool operator==(const StatusRequest&) const = default;
};
// A command the printer would act on that is not drawn here, an unknown or malformed command, or
// the start of one that the stream ends inside of. `bytes` holds at most its first kShownBytes
// bytes; `length` is how many bytes were passed over.
struct Skipped {
  std::uint64_t offset = 0;
  std::size_t length = 0;
  std::vector<std::uint8_t> bytes;
  std::string reason;
  bool operator==(const Skipped&) const = default;
};

using Operation = std::variant<Initialize, Text, HorizontalTab, LineFeed, FeedLines, FeedDots,
                               SetLineSpacing, SetBold, SetUnderline, SetReverse, SelectFont,
                               SetPrintMode, SetCharacterSize, SetAlignment, SelectCodePage, Cut,
                               RasterImage, Barcode, QrCode, StatusRequest, Skipped>;

inline constexpr int kDefaultLineSpacing = 30;
inline constexpr std::size_t kShownBytes = 16;
// The largest bit image decoded; a larger one is passed over unread.
inline constexpr std::size_t kMaxImageBytes = 4 << 20;

// Decodes one stream. Holds at most one command's bytes between calls: the largest is a bit image
// of kMaxImageBytes.
class Decoder final {
 public:
  Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder();

  // The operations of every command that `bytes` completes.
  std::vector<Operation> feed(std::span<const std::uint8_t> bytes);
  // The end of the stream: reports a command left unfinished.
  std::vector<Operation> finish();
  // How many bytes of the stream have been decoded or passed over; after finish(), all of them.
  std::uint64_t decoded_bytes() const { return offset_; }

 private:
  enum class Step { Done, NeedMore };
  Step decode_one(std::vector<Operation>& out);
  Step decode_escape(std::vector<Operation>& out);
  Step decode_group(std::vector<Operation>& out);
  Step decode_file_separator(std::vector<Operation>& out);
  Step decode_real_time(std::vector<Operation>& out);
  Step decode_text(std::vector<Operation>& out);
  Step decode_barcode(std::vector<Operation>& out);
  Step decode_two_dimensional(std::size_t body_length, std::vector<Operation>& out);
  Step decode_raster(std::vector<Operation>& out);
  Step skip_with_length(std::size_t header, std::size_t length_at, std::size_t length_bytes,
                        std::vector<Operation>& out, std::string reason);
  void consume(std::size_t length);
  // Passes over `length` bytes as one Skipped operation, once its first bytes are there.
  Step skip(std::size_t length, std::string reason, std::vector<Operation>& out);
  const std::vector<char32_t>& code_page_table();
  // The length of an NV bit image whose xL xH yL yH start `at` bytes into the command.
  std::size_t nv_image_length(std::size_t at) const;

  std::vector<std::uint8_t> pending_;
  std::size_t position_ = 0;          // next byte of pending_ to decode
  std::uint64_t offset_ = 0;          // stream offset of pending_[position_]
  std::uint64_t skip_remaining_ = 0;  // bytes of a passed-over command still to come
  int nv_images_left_ = 0;            // NV bit images of an FS q still to come
  int code_page_ = 0;
  std::map<int, std::vector<char32_t>> code_page_tables_;
  int barcode_height_ = 162;
  int barcode_module_width_ = 3;
  TextPosition barcode_text_position_ = TextPosition::None;
  std::string qr_data_;
  int qr_module_size_ = 3;
  QrLevel qr_level_ = QrLevel::L;
};

// All operations of a whole stream.
std::vector<Operation> decode(std::span<const std::uint8_t> bytes);

// The bytes of a text, for tests and tools that build streams.
std::span<const std::uint8_t> as_bytes(std::string_view text);

}  // namespace quelm::virtual_printer
