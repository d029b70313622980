#include "renderer.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <fmt/format.h>
#include <qrencode.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace quelm::virtual_printer {

namespace {

// The look of thermal paper: a warm white and an ink that is not quite black.
constexpr int kPaperShade = 246;
constexpr int kInkShade = 28;
constexpr int kTopMargin = 24;
constexpr int kBottomMargin = 24;
// The printer's two fonts as cells of dots, and the size of the TrueType font in pixels at which
// its monospaced advance is the cell's width; the baseline leaves room for descenders.
struct FontMetrics {
  int width;
  int height;
  int pixels;
  int baseline;
};
constexpr FontMetrics kFontA{kCharacterWidth, kCharacterHeight, 20, 19};
constexpr FontMetrics kFontB{9, 17, 15, 14};
const FontMetrics& metrics(Font font) { return font == Font::A ? kFontA : kFontB; }
// Tab positions are every 8 characters.
constexpr int kTabCharacters = 8;
// What a QR code whose data cannot be encoded counts against the length of the receipt: as much
// as the largest code on 80 mm paper.
constexpr int kRefusedQrDots = 576;

using Cell = std::vector<std::uint8_t>;

// CODE128 symbols 0 to 105 as widths of bar, space, bar, space, bar, space; then the stop code.
constexpr std::array<std::string_view, 107> kCode128Patterns = {
    "212222", "222122", "222221", "121223", "121322", "131222", "122213", "122312", "132212",
    "221213", "221312", "231212", "112232", "122132", "122231", "113222", "123122", "123221",
    "223211", "221132", "221231", "213212", "223112", "312131", "311222", "321122", "321221",
    "312212", "322112", "322211", "212123", "212321", "232121", "111323", "131123", "131321",
    "112313", "132113", "132311", "211313", "231113", "231311", "112133", "112331", "132131",
    "113123", "113321", "133121", "313121", "211331", "231131", "213113", "213311", "213131",
    "311123", "311321", "331121", "312113", "312311", "332111", "314111", "221411", "431111",
    "111224", "111422", "121124", "121421", "141122", "141221", "112214", "112412", "122114",
    "122411", "142112", "142211", "241211", "221114", "413111", "241112", "134111", "111242",
    "121142", "121241", "114212", "124112", "124211", "411212", "421112", "421211", "212141",
    "214121", "412121", "111143", "111341", "131141", "114113", "114311", "411113", "411311",
    "113141", "114131", "311141", "411131", "211412", "211214", "211232", "2331112"};

// EAN-13: the left-hand digits in set A (odd parity); set B is set C reversed, set C is set A
// inverted. The first digit chooses which of the six left-hand digits use set B.
constexpr std::array<std::string_view, 10> kEanSetA = {"0001101", "0011001", "0010011", "0111101",
                                                       "0100011", "0110001", "0101111", "0111011",
                                                       "0110111", "0001011"};
constexpr std::array<std::string_view, 10> kEanParity = {"AAAAAA", "AABABB", "AABBAB", "AABBBA",
                                                         "ABAABB", "ABBAAB", "ABBBAA", "ABABAB",
                                                         "ABABBA", "ABBABA"};

// Modules of a symbol, true for a bar.
std::vector<bool> barcode_modules(const Barcode& barcode) {
  std::vector<bool> modules;
  if (barcode.symbology == Symbology::Code128) {
    const auto append = [&](std::string_view pattern) {
      bool bar = true;
      for (const char width : pattern) {
        modules.insert(modules.end(), static_cast<std::size_t>(width - '0'), bar);
        bar = !bar;
      }
    };
    for (const int value : barcode.data) append(kCode128Patterns[static_cast<std::size_t>(value)]);
    append(kCode128Patterns[106]);
    return modules;
  }
  const auto append_bits = [&](std::string_view bits, bool invert, bool reverse) {
    std::string copy(bits);
    if (reverse) std::reverse(copy.begin(), copy.end());
    for (const char bit : copy) modules.push_back((bit == '1') != invert);
  };
  const std::string_view parity = kEanParity[static_cast<std::size_t>(barcode.data[0])];
  append_bits("101", false, false);
  for (std::size_t i = 1; i <= 6; ++i) {
    const auto digit = static_cast<std::size_t>(barcode.data[i]);
    const bool set_b = parity[i - 1] == 'B';
    append_bits(kEanSetA[digit], set_b, set_b);
  }
  append_bits("01010", false, false);
  for (std::size_t i = 7; i <= 12; ++i) {
    append_bits(kEanSetA[static_cast<std::size_t>(barcode.data[i])], true, false);
  }
  append_bits("101", false, false);
  return modules;
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string result;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? lead : lead & (0x3F >> (length - 1));
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    result += c;
    i += length;
  }
  return result;
}

// A character of a line; character 0 is the blank that a tab leaves.
struct Glyph {
  char32_t character = 0;
  Font font = Font::A;
  bool bold = false;
  bool reverse = false;
  int underline = 0;
  int width = 1;
  int height = 1;
  int advance = 0;  // dots
};

}  // namespace

// A QR code as encoded: its modules row by row, true for a dark one; empty when the data cannot
// be encoded.
struct EncodedQr {
  int width = 0;  // modules
  std::vector<bool> modules;
};

// Holds what is costly to make again: the glyphs drawn so far and the last QR code encoded. A
// stream may store a code once and print it thousands of times (GS ( k), on paper too narrow for
// it as well, where nothing moves the paper on; each print after the first costs a comparison.
struct Renderer::Fonts {
  FT_Library library = nullptr;
  FT_Face regular = nullptr;
  FT_Face bold = nullptr;
  std::map<std::tuple<char32_t, bool, Font>, Cell> cells;
  std::string qr_data;
  QrLevel qr_level = QrLevel::L;
  EncodedQr qr;
  std::size_t qr_encodings = 0;

  ~Fonts() {
    if (bold != nullptr) FT_Done_Face(bold);
    if (regular != nullptr) FT_Done_Face(regular);
    if (library != nullptr) FT_Done_FreeType(library);
  }

  const Cell& cell(char32_t character, bool emphasized, Font font) {
    const auto key = std::make_tuple(character, emphasized, font);
    if (const auto found = cells.find(key); found != cells.end()) return found->second;
    const FontMetrics& size = metrics(font);
    Cell cell(static_cast<std::size_t>(size.width * size.height), 0);
    FT_Face face = emphasized ? bold : regular;
    FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(size.pixels));
    FT_UInt index = FT_Get_Char_Index(face, character);
    if (index == 0) index = FT_Get_Char_Index(face, U'?');
    if (FT_Load_Glyph(face, index, FT_LOAD_RENDER) == 0) {
      const FT_Bitmap& bitmap = face->glyph->bitmap;
      const int left = face->glyph->bitmap_left;
      const int top = size.baseline - face->glyph->bitmap_top;
      for (int row = 0; row < static_cast<int>(bitmap.rows); ++row) {
        for (int column = 0; column < static_cast<int>(bitmap.width); ++column) {
          const int x = left + column;
          const int y = top + row;
          if (x < 0 || x >= size.width || y < 0 || y >= size.height) continue;
          cell[static_cast<std::size_t>(y * size.width + x)] =
              bitmap.buffer[row * bitmap.pitch + column];
        }
      }
    }
    return cells.emplace(key, cell).first->second;
  }

  const EncodedQr& encoded(const std::string& data, QrLevel level) {
    if (qr_encodings > 0 && data == qr_data && level == qr_level) return qr;
    constexpr std::array<QRecLevel, 4> kLevels = {QR_ECLEVEL_L, QR_ECLEVEL_M, QR_ECLEVEL_Q,
                                                  QR_ECLEVEL_H};
    ++qr_encodings;
    qr_data = data;
    qr_level = level;
    qr = {};
    QRcode* code = QRcode_encodeData(static_cast<int>(data.size()),
                                     reinterpret_cast<const unsigned char*>(data.data()), 0,
                                     kLevels[static_cast<std::size_t>(level)]);
    if (code == nullptr) return qr;
    qr.width = code->width;
    qr.modules.resize(static_cast<std::size_t>(code->width) *
                      static_cast<std::size_t>(code->width));
    for (std::size_t i = 0; i < qr.modules.size(); ++i) qr.modules[i] = (code->data[i] & 1) != 0;
    QRcode_free(code);
    return qr;
  }
};

namespace {

// What each setting command changes.
struct SettingsUpdate {
  PrintSettings& settings;

  void operator()(const Initialize&) { settings = {}; }
  void operator()(const SetLineSpacing& spacing) { settings.line_spacing = spacing.dots; }
  void operator()(const SetBold& bold) { settings.bold = bold.on; }
  void operator()(const SetUnderline& underline) { settings.underline = underline.thickness; }
  void operator()(const SetReverse& reverse) { settings.reverse = reverse.on; }
  void operator()(const SelectFont& font) { settings.font = font.font; }
  void operator()(const SetPrintMode& mode) {
    settings.font = mode.font;
    settings.bold = mode.bold;
    settings.underline = mode.underline ? 1 : 0;
    settings.character_width = mode.double_width ? 2 : 1;
    settings.character_height = mode.double_height ? 2 : 1;
  }
  void operator()(const SetCharacterSize& size) {
    settings.character_width = size.width;
    settings.character_height = size.height;
  }
  void operator()(const SetAlignment& alignment) { settings.alignment = alignment.alignment; }
};

// The paper as it passes the print head: ink coverage per dot, growing downwards.
class Page {
 public:
  Page(Renderer::Fonts& fonts, int width, const PrintSettings& settings)
      : fonts_(fonts), width_(width), settings_(settings) {}

  void operator()(const Initialize&) {
    line_.clear();
    line_width_ = 0;
    SettingsUpdate{settings_}(Initialize{});
  }
  void operator()(const Text& text) {
    for (const char32_t c : decode_utf8(text.utf8)) {
      const int advance = metrics(settings_.font).width * settings_.character_width;
      if (line_width_ + advance > width_ && !line_.empty()) feed_after_line(settings_.line_spacing);
      add_glyph(c, advance);
    }
  }
  void operator()(const HorizontalTab&) {
    const int stop = kTabCharacters * metrics(settings_.font).width * settings_.character_width;
    const int next = (line_width_ / stop + 1) * stop;
    // A tab beyond the last position is ignored, as printers do.
    if (next <= width_) add_glyph(0, next - line_width_);
  }
  void operator()(const LineFeed&) { feed_after_line(settings_.line_spacing); }
  void operator()(const FeedLines& feed) { feed_after_line(feed.lines * settings_.line_spacing); }
  void operator()(const FeedDots& feed) { feed_after_line(feed.dots); }
  void operator()(const SetLineSpacing& setting) { SettingsUpdate{settings_}(setting); }
  void operator()(const SetBold& setting) { SettingsUpdate{settings_}(setting); }
  void operator()(const SetUnderline& setting) { SettingsUpdate{settings_}(setting); }
  void operator()(const SetReverse& setting) { SettingsUpdate{settings_}(setting); }
  void operator()(const SelectFont& setting) { SettingsUpdate{settings_}(setting); }
  void operator()(const SetPrintMode& setting) { SettingsUpdate{settings_}(setting); }
  void operator()(const SetCharacterSize& setting) { SettingsUpdate{settings_}(setting); }
  void operator()(const SetAlignment& setting) { SettingsUpdate{settings_}(setting); }
  void operator()(const SelectCodePage&) {}
  void operator()(const Cut&) { feed_after_line(0); }
  void operator()(const Skipped&) {}
  void operator()(const StatusRequest&) {}

  void operator()(const RasterImage& image) {
    feed_after_line(0);
    if (past_the_end()) return;
    const int row_bytes = image.width / 8;
    const int drawn_width = std::min(image.width * image.scale_x, width_);
    if (drawn_width < image.width * image.scale_x) {
      notes_.add(
          fmt::format("raster image of {} dots is wider than the paper ({} dots); "
                      "its right part is not drawn",
                      image.width * image.scale_x, width_));
    }
    const int left = aligned_left(drawn_width);
    const int rows = std::min(image.height * image.scale_y, kMaxReceiptDots - y_);
    for (int row = 0; row < rows; ++row) {
      const int source_row = row / image.scale_y;
      for (int x = 0; x < drawn_width; ++x) {
        const int source_x = x / image.scale_x;
        const std::uint8_t byte =
            image.bits[static_cast<std::size_t>(source_row * row_bytes + source_x / 8)];
        if ((byte & (0x80 >> (source_x % 8))) != 0) put(left + x, y_ + row, 255);
      }
    }
    advance(image.height * image.scale_y);
  }

  void operator()(const Barcode& barcode) {
    feed_after_line(0);
    if (past_the_end()) return;
    const std::vector<bool> modules = barcode_modules(barcode);
    const int width = static_cast<int>(modules.size()) * barcode.module_width;
    if (width > width_) {
      notes_.add(fmt::format("barcode {} is {} dots wide, wider than the paper; not printed",
                             barcode.text, width));
      return;
    }
    const int left = aligned_left(width);
    const bool above =
        barcode.text_position == TextPosition::Above || barcode.text_position == TextPosition::Both;
    const bool below =
        barcode.text_position == TextPosition::Below || barcode.text_position == TextPosition::Both;
    if (above) draw_caption(barcode.text, left, width);
    for (std::size_t i = 0; i < modules.size(); ++i) {
      if (!modules[i]) continue;
      const int x = left + static_cast<int>(i) * barcode.module_width;
      fill(x, y_, barcode.module_width, barcode.height);
    }
    advance(barcode.height);
    if (below) draw_caption(barcode.text, left, width);
  }

  void operator()(const QrCode& qr) {
    feed_after_line(0);
    if (past_the_end()) return;
    // A code that is refused takes no paper, so the length limit would never stop a stream of
    // them: they count against it apart from what is drawn, and past it are not even looked up.
    if (refused_dots_ >= kMaxReceiptDots) {
      notes_.add("QR code not printed: too many QR codes on this receipt could not be printed");
      return;
    }
    const EncodedQr& code = fonts_.encoded(qr.data, qr.level);
    if (code.modules.empty()) {
      notes_.add(fmt::format("QR code of {} bytes cannot be encoded", qr.data.size()));
      refused_dots_ += kRefusedQrDots;
      return;
    }
    const int size = code.width * qr.module_size;
    if (size > width_) {
      notes_.add(fmt::format("QR code is {} dots wide, wider than the paper; not printed", size));
      refused_dots_ += size;
      return;
    }
    const int left = aligned_left(size);
    for (int row = 0; row < code.width; ++row) {
      for (int column = 0; column < code.width; ++column) {
        if (!code.modules[static_cast<std::size_t>(row * code.width + column)]) continue;
        fill(left + column * qr.module_size, y_ + row * qr.module_size, qr.module_size,
             qr.module_size);
      }
    }
    advance(size);
  }

  RenderedReceipt finish() {
    print_line();
    const int content = std::min(std::max(y_, bottom_), kMaxReceiptDots);
    const int margin = width_ == printable_dots(PaperWidth::Mm80) ? 32 : 40;
    RenderedReceipt receipt;
    receipt.image.width = width_ + 2 * margin;
    receipt.image.height = kTopMargin + content + kBottomMargin;
    receipt.image.pixels.assign(
        static_cast<std::size_t>(receipt.image.width) * receipt.image.height, kPaperShade);
    for (int y = 0; y < content && y < rows(); ++y) {
      for (int x = 0; x < width_; ++x) {
        const int ink = ink_[static_cast<std::size_t>(y * width_ + x)];
        receipt.image
            .pixels[static_cast<std::size_t>((kTopMargin + y) * receipt.image.width + margin + x)] =
            static_cast<std::uint8_t>(kPaperShade - ink * (kPaperShade - kInkShade) / 255);
      }
    }
    if (clipped_) {
      notes_.add(
          fmt::format("receipt longer than {} dots; the rest is not drawn", kMaxReceiptDots));
    }
    receipt.notes = std::move(notes_);
    receipt.settings = settings_;
    return receipt;
  }

 private:
  int rows() const { return static_cast<int>(ink_.size()) / width_; }

  // Moves the paper on, no further than the limit; a move cut short there clips the receipt. The
  // position never exceeds the limit, and a move is at most a few hundred thousand dots (255
  // lines of 255 dots, an image of 65535 rows drawn twice as tall), so the sum cannot overflow.
  void advance(int dots) {
    if (dots > kMaxReceiptDots - y_) {
      clipped_ = true;
      y_ = kMaxReceiptDots;
      return;
    }
    y_ += dots;
  }

  // Past the limit nothing more is drawn; the checks keep an endless stream from costing time
  // in loops over dots that would all be dropped.
  bool past_the_end() {
    if (y_ < kMaxReceiptDots) return false;
    clipped_ = true;
    return true;
  }

  void put(int x, int y, int ink) {
    if (x < 0 || x >= width_ || y < 0) return;
    if (y >= kMaxReceiptDots) {
      clipped_ = true;
      return;
    }
    if (y >= rows()) ink_.resize(static_cast<std::size_t>(y + 256) * width_, 0);
    bottom_ = std::max(bottom_, y + 1);
    auto& dot = ink_[static_cast<std::size_t>(y * width_ + x)];
    dot = static_cast<std::uint8_t>(std::max<int>(dot, ink));
  }

  // Takes ink away, for white characters on black.
  void erase(int x, int y, int amount) {
    if (x < 0 || x >= width_ || y < 0 || y >= rows()) return;
    auto& dot = ink_[static_cast<std::size_t>(y * width_ + x)];
    dot = static_cast<std::uint8_t>(std::max(0, dot - amount));
  }

  void fill(int x, int y, int width, int height) {
    for (int row = y; row < y + height; ++row) {
      for (int column = x; column < x + width; ++column) put(column, row, 255);
    }
  }

  int aligned_left(int width) const {
    switch (settings_.alignment) {
      case Alignment::Center:
        return (width_ - width) / 2;
      case Alignment::Right:
        return width_ - width;
      case Alignment::Left:
        break;
    }
    return 0;
  }

  // Prints the barcode's text in Font A, centred under or over the bars.
  void draw_caption(const std::string& text, int left, int width) {
    const int text_width = static_cast<int>(text.size()) * kCharacterWidth;
    int x = std::max(0, left + (width - text_width) / 2);
    for (const char c : text) {
      draw_glyph(
          Glyph{static_cast<unsigned char>(c), Font::A, false, false, 0, 1, 1, kCharacterWidth}, x,
          y_);
      x += kCharacterWidth;
    }
    advance(kCharacterHeight + 4);
  }

  void draw_glyph(const Glyph& glyph, int left, int top) {
    const FontMetrics& size = metrics(glyph.font);
    const int width = size.width * glyph.width;
    const int height = size.height * glyph.height;
    if (glyph.reverse) fill(left, top, glyph.advance, height);
    if (glyph.character != 0) {
      const Cell& cell = fonts_.cell(glyph.character, glyph.bold, glyph.font);
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          const int ink =
              cell[static_cast<std::size_t>((y / glyph.height) * size.width + x / glyph.width)];
          if (ink == 0) continue;
          if (glyph.reverse) {
            erase(left + x, top + y, ink);
          } else {
            put(left + x, top + y, ink);
          }
        }
      }
    }
    // Reversed characters are not underlined, nor is the gap a tab leaves, as on a printer.
    if (glyph.reverse || glyph.character == 0) return;
    for (int y = height - glyph.underline; y < height; ++y) {
      for (int x = 0; x < glyph.advance; ++x) put(left + x, top + y, 255);
    }
  }

  void add_glyph(char32_t character, int advance) {
    if (line_.empty()) line_alignment_ = settings_.alignment;
    line_.push_back(Glyph{character, settings_.font, settings_.bold, settings_.reverse,
                          settings_.underline, settings_.character_width,
                          settings_.character_height, advance});
    line_width_ += advance;
  }

  // Prints the line that is being collected, if any; yields its height.
  int print_line() {
    if (line_.empty()) return 0;
    if (past_the_end()) {
      line_.clear();
      line_width_ = 0;
      return 0;
    }
    int height = 0;
    for (const Glyph& glyph : line_) {
      height = std::max(height, metrics(glyph.font).height * glyph.height);
    }
    int x = 0;
    switch (line_alignment_) {
      case Alignment::Center:
        x = (width_ - line_width_) / 2;
        break;
      case Alignment::Right:
        x = width_ - line_width_;
        break;
      case Alignment::Left:
        break;
    }
    // Characters of different heights stand on one baseline.
    for (const Glyph& glyph : line_) {
      draw_glyph(glyph, x, y_ + height - metrics(glyph.font).height * glyph.height);
      x += glyph.advance;
    }
    line_.clear();
    line_width_ = 0;
    return height;
  }

  // Prints the line and moves the paper on by `feed` dots, and at least by the line's height.
  void feed_after_line(int feed) {
    const int height = print_line();
    advance(std::max(feed, height));
  }

  Renderer::Fonts& fonts_;
  int width_;
  std::vector<std::uint8_t> ink_;
  int y_ = 0;
  int bottom_ = 0;
  bool clipped_ = false;
  // The paper that refused QR codes would have taken.
  int refused_dots_ = 0;
  Notes notes_;

  std::vector<Glyph> line_;
  int line_width_ = 0;
  Alignment line_alignment_ = Alignment::Left;
  PrintSettings settings_;
};

}  // namespace

int printable_dots(PaperWidth paper) { return paper == PaperWidth::Mm58 ? 384 : 576; }

Renderer::Renderer(std::unique_ptr<Fonts> fonts) : fonts_(std::move(fonts)) {}
Renderer::Renderer(Renderer&&) noexcept = default;
Renderer& Renderer::operator=(Renderer&&) noexcept = default;
Renderer::~Renderer() = default;

std::size_t Renderer::qr_encodings() const { return fonts_->qr_encodings; }

Result<Renderer> Renderer::open(const std::filesystem::path& font_folder) {
  auto fonts = std::make_unique<Fonts>();
  if (FT_Init_FreeType(&fonts->library) != 0) return failure("cannot start FreeType");
  const auto load = [&](const char* name, FT_Face& face) -> Result<void> {
    const std::filesystem::path path = font_folder / name;
    if (FT_New_Face(fonts->library, path.c_str(), 0, &face) != 0) {
      face = nullptr;
      return failure(fmt::format("cannot load the font {}", path.string()));
    }
    return {};
  };
  if (auto loaded = load("DejaVuSansMono.ttf", fonts->regular); !loaded) {
    return failure(loaded.error());
  }
  if (auto loaded = load("DejaVuSansMono-Bold.ttf", fonts->bold); !loaded) {
    return failure(loaded.error());
  }
  return Renderer(std::move(fonts));
}

RenderedReceipt Renderer::render(std::span<const Operation> operations, PaperWidth paper,
                                 const PrintSettings& settings) {
  Page page(*fonts_, printable_dots(paper), settings);
  for (const Operation& operation : operations) std::visit(page, operation);
  return page.finish();
}

PrintSettings settings_after(std::span<const Operation> operations, PrintSettings settings) {
  for (const Operation& operation : operations) {
    std::visit(
        [&](const auto& command) {
          if constexpr (std::is_invocable_v<SettingsUpdate, decltype(command)>) {
            SettingsUpdate{settings}(command);
          }
        },
        operation);
  }
  return settings;
}

bool prints_anything(std::span<const Operation> operations) {
  return std::any_of(operations.begin(), operations.end(), [](const Operation& operation) {
    return std::holds_alternative<Text>(operation) ||
           std::holds_alternative<RasterImage>(operation) ||
           std::holds_alternative<Barcode>(operation) || std::holds_alternative<QrCode>(operation);
  });
}

}  // namespace quelm::virtual_printer
