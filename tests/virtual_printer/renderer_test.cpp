// Each feature drawn once and compared with an image kept in golden/. After a deliberate change of
// the drawing, QUELM_UPDATE_GOLDEN=1 writes the images anew; look at them before committing.
#include "renderer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "escpos_decoder.hpp"
#include "png.hpp"

namespace quelm::virtual_printer {
namespace {

using namespace std::string_literals;

const std::string kEsc = "\x1b";
const std::string kGs = "\x1d";

std::string bytes_of(std::initializer_list<int> values) {
  std::string bytes;
  for (const int value : values) bytes += static_cast<char>(value);
  return bytes;
}

class RendererTest : public ::testing::Test {
 protected:
  RenderedReceipt render(const std::string& stream, PaperWidth paper = PaperWidth::Mm80) {
    const std::vector<Operation> operations = decode(as_bytes(stream));
    return renderer_->render(operations, paper);
  }

  Result<Renderer> renderer_ = Renderer::open(QUELM_VIRTUAL_PRINTER_FONT_FOLDER);
};

// The same libraries and the same font file draw the same dots, so the images must agree dot for
// dot; a shade off by less than a quarter of the range is let pass, as a newer font library may
// shade the edges of strokes a little differently. A missing underline or a moved character
// changes whole dots. After a change of the font library, look at the new images and write them
// anew.
constexpr int kShadeTolerance = 64;

void expect_matches_golden(const GrayImage& image, const std::string& name) {
  const std::filesystem::path path = std::filesystem::path(QUELM_GOLDEN_FOLDER) / (name + ".png");
  if (std::getenv("QUELM_UPDATE_GOLDEN") != nullptr) {
    ASSERT_TRUE(write_png(path, image).has_value());
    return;
  }
  const auto golden = read_png(path);
  ASSERT_TRUE(golden.has_value()) << golden.error();
  ASSERT_EQ(image.width, golden->width);
  ASSERT_EQ(image.height, golden->height);
  std::size_t different = 0;
  std::size_t first = image.pixels.size();
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    if (std::abs(image.pixels[i] - golden->pixels[i]) > kShadeTolerance) {
      ++different;
      first = std::min(first, i);
    }
  }
  EXPECT_EQ(different, 0u) << different << " dots differ from " << path << ", the first at x "
                           << first % static_cast<std::size_t>(image.width) << ", y "
                           << first / static_cast<std::size_t>(image.width);
}

TEST_F(RendererTest, DrawsEachFeatureAsItsGoldenImage) {
  ASSERT_TRUE(renderer_.has_value()) << renderer_.error();
  const std::string raster_rows = [] {
    std::string rows;
    for (int row = 0; row < 16; ++row) rows += bytes_of({row % 2 ? 0xAA : 0x55, 0xFF, 0x0F});
    return rows;
  }();
  const std::string qr_data = "https://example.com/r/42";
  const struct {
    const char* name;
    std::string stream;
    PaperWidth paper;
  } cases[] = {
      {"styles",
       "plain " + kEsc + "E\x01" + "bold" + kEsc + "E\x00 "s + kEsc + "-\x01" + "under" + kEsc +
           "-\x02" + "two" + kEsc + "-\x00\n"s + kEsc + "!\x38" + "ESC!" + kEsc + "!\x80" + "ul\n" +
           kEsc + "!\x00"s + kGs + "!\x12" + "2x3" + kGs + "!\x00"s + "small\n",
       PaperWidth::Mm80},
      {"font_b_tabs_reverse",
       "A:" + kEsc + "M\x01" + "font B" + kEsc + "!\x09" + " bold B" + kEsc + "!\x00"s + " A\n" +
           "Item\t1\t12,50\n" + kGs + "B\x01" + " TOTAL " + kGs + "B\x00"s + kEsc + "-\x01" + kGs +
           "B\x01" + "rev" + kGs + "B\x00"s + "ul\n",
       PaperWidth::Mm80},
      {"alignment",
       kEsc + "a\x01" + "centre\n" + kEsc + "a\x02" + "right\n" + kEsc + "a\x00"s + "left\n" +
           // Alignment is taken when a line starts, not when it ends.
           kEsc + "a\x01" + "still centred" + kEsc + "a\x00\n"s,
       PaperWidth::Mm58},
      {"code_pages",
       "Ma\xa4"
       "ana caf\x82 \x85 \x90\n" +
           kEsc + "t\x13" + "Total \xd5 12,50\n",
       PaperWidth::Mm58},
      {"feeds",
       "one\n" + kEsc + "d\x02" + "after two lines\r\n" + kEsc + "J\x50" + "after 80 dots\n" +
           kEsc + "3\x10" + "tight\ntight\n" + kEsc + "2" + "default\n" + kGs + "V\x00"s,
       PaperWidth::Mm80},
      {"raster",
       kGs + "v0\x00"s + bytes_of({3, 0, 16, 0}) + raster_rows + kEsc + "a\x01" + kGs + "v0\x03" +
           bytes_of({3, 0, 16, 0}) + raster_rows,
       PaperWidth::Mm58},
      {"ean13",
       kEsc + "a\x01" + kGs + "h\x40" + kGs + "w\x02" + kGs + "H\x02" + kGs + "kC\x0c" +
           "590123412345",
       PaperWidth::Mm58},
      {"code128",
       kGs + "h\x40" + kGs + "H\x01" + kGs + "kI\x0a" + "{BQ-{C" + bytes_of({12, 34, 56, 78}),
       PaperWidth::Mm80},
      {"qr",
       kEsc + "a\x02" + kGs + "(k" + bytes_of({3, 0, 49, 67, 4}) + kGs + "(k" +
           bytes_of({3, 0, 49, 69, 49}) + kGs + "(k" +
           bytes_of({static_cast<int>(qr_data.size() + 3), 0, 49, 80, 48}) + qr_data + kGs + "(k" +
           bytes_of({3, 0, 49, 81, 48}),
       PaperWidth::Mm80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RenderedReceipt receipt = render(c.stream, c.paper);
    EXPECT_EQ(receipt.notes.lines(), std::vector<std::string>{});
    expect_matches_golden(receipt.image, c.name);
  }
}

// The shade of a dot of the paper, counted from the top left of the printable area.
int shade(const GrayImage& image, int x, int y) {
  const int margin = (image.width - printable_dots(PaperWidth::Mm80)) / 2;
  return image.pixels[static_cast<std::size_t>((24 + y) * image.width + margin + x)];
}

TEST_F(RendererTest, UnderlinesCharactersButNotTabGapsNorReversedCharacters) {
  ASSERT_TRUE(renderer_.has_value()) << renderer_.error();
  // A two-dot underline: "ab" at dots 0 to 23, a tab gap to dot 96, "c", then "gy" reversed at
  // dots 108 to 131; the underline rows are the cell's last two, 22 and 23.
  const std::string line = "ab\tc" + kGs + "B\x01" + "gy" + kGs + "B\x00"s + "\n";
  const GrayImage underlined = render(kEsc + "-\x02" + line).image;
  const GrayImage plain = render(line).image;
  const int ink = shade(underlined, 0, 22);
  EXPECT_LT(ink, 64);
  // The dots of [from, to) on the row that are not `expected` (or, with -1, not as without the
  // underline).
  const auto off = [&](int from, int to, int y, int expected) {
    int count = 0;
    for (int x = from; x < to; ++x) {
      if (shade(underlined, x, y) != (expected >= 0 ? expected : shade(plain, x, y))) ++count;
    }
    return count;
  };
  for (const int y : {22, 23}) {
    SCOPED_TRACE(y);
    EXPECT_EQ(off(0, 24, y, ink), 0) << "ab";
    EXPECT_EQ(off(24, 96, y, -1), 0) << "tab gap";
    EXPECT_EQ(off(96, 108, y, ink), 0) << "c";
    EXPECT_EQ(off(108, 132, y, -1), 0) << "reversed gy";
  }
  // The descenders show white through the black of the reversed cells on row 22: an underline
  // drawn over them would be seen.
  int white = 0;
  for (int x = 108; x < 132; ++x) white += shade(plain, x, 22) > ink + 64 ? 1 : 0;
  EXPECT_GT(white, 0);
}

TEST_F(RendererTest, WrapsAtTheColumnsOfFontA) {
  ASSERT_TRUE(renderer_.has_value()) << renderer_.error();
  const struct {
    PaperWidth paper;
    int columns;
    std::string font;
  } cases[] = {
      {PaperWidth::Mm80, 48, ""},
      {PaperWidth::Mm58, 32, ""},
      {PaperWidth::Mm80, 64, kEsc + "M\x01"},
      {PaperWidth::Mm58, 42, kEsc + "!\x01"},
  };
  for (const auto& [paper, columns, font] : cases) {
    SCOPED_TRACE(columns);
    const int one_line = render(font + std::string(columns, 'W') + "\n", paper).image.height;
    const int two_lines = render(font + std::string(columns + 1, 'W') + "\n", paper).image.height;
    EXPECT_EQ(two_lines - one_line, kDefaultLineSpacing);
    // Double width halves the columns.
    const int doubled =
        render(kGs + "!\x10" + std::string(columns / 2 + 1, 'W') + "\n", paper).image.height;
    EXPECT_EQ(doubled, two_lines);
  }
}

TEST_F(RendererTest, ClipsWhatDoesNotFitAndSaysSo) {
  ASSERT_TRUE(renderer_.has_value()) << renderer_.error();
  // 640 dots of image on 576 dots of paper.
  const RenderedReceipt wide =
      render(kGs + "v0\x00"s + bytes_of({80, 0, 1, 0}) + std::string(80, '\xff'));
  EXPECT_EQ(wide.notes.lines(),
            std::vector<std::string>{"raster image of 640 dots is wider than the paper (576 "
                                     "dots); its right part is not drawn"});
  // A 15-digit CODE128 of width 6 does not fit on 58 mm paper.
  const RenderedReceipt barcode =
      render(kGs + "w\x06" + kGs + "kI\x11" + "{B123456789012345", PaperWidth::Mm58);
  ASSERT_EQ(barcode.notes.lines().size(), 1u);
  EXPECT_TRUE(barcode.notes.lines()[0].starts_with("barcode 123456789012345 is"));
  // An endless receipt stops growing.
  std::string endless;
  for (int i = 0; i < 1100; ++i) endless += "line\n";
  const RenderedReceipt tall = render(endless);
  EXPECT_LE(tall.image.height, kMaxReceiptDots + 100);
  EXPECT_EQ(tall.notes.lines().size(), 1u);
  // Feeds alone carry the paper past the limit, far enough to overflow a 32-bit position: the
  // position stops at the limit, and the receipt says it was cut short.
  std::string feeds = "x\n" + kEsc + "3\xff";
  for (int i = 0; i < 33100; ++i) feeds += kEsc + "d\xff";
  const RenderedReceipt fed = render(feeds);
  EXPECT_EQ(fed.image.height, 24 + kMaxReceiptDots + 24);
  EXPECT_EQ(fed.notes.lines(),
            std::vector<std::string>{"receipt longer than 30000 dots; the rest is not drawn"});
}

TEST_F(RendererTest, ListsEachNoteOnceAndNoMoreThanTheLimit) {
  ASSERT_TRUE(renderer_.has_value()) << renderer_.error();
  // CODE128 of 15 digits at module width 6: too wide for 58 mm paper, and never drawn, so the
  // paper does not move and each one is noted.
  const auto too_wide = [&](int number) {
    return kGs + "kI\x11" + fmt::format("{{B{:015}", number);
  };
  std::string same = kGs + "w\x06";
  for (int i = 0; i < 300; ++i) same += too_wide(7);
  EXPECT_EQ(render(same, PaperWidth::Mm58).notes.lines(),
            std::vector<std::string>{"barcode 000000000000007 is 1200 dots wide, wider than the "
                                     "paper; not printed (300 times)"});
  std::string different = kGs + "w\x06";
  for (int i = 0; i < 300; ++i) different += too_wide(i);
  const std::vector<std::string> lines = render(different, PaperWidth::Mm58).notes.lines();
  ASSERT_EQ(lines.size(), kMaxNotes + 1);
  EXPECT_TRUE(lines[0].starts_with("barcode 000000000000000 is")) << lines[0];
  EXPECT_EQ(lines.back(), fmt::format("and {} more notes not listed", 300 - kMaxNotes));
}

// A stream may store one QR code and print it thousands of times, on paper too narrow for it
// too, where nothing moves the paper on and so the length limit never stops it.
TEST_F(RendererTest, EncodesARepeatedQrCodeOnceAndBoundsRefusedOnes) {
  ASSERT_TRUE(renderer_.has_value()) << renderer_.error();
  // 30 bytes make a code of 25 modules: 400 dots at 16 a module, wider than 58 mm paper.
  const QrCode too_wide{std::string(30, 'a'), 16, QrLevel::L};
  const QrCode unencodable{std::string(8000, 'b'), 3, QrLevel::L};
  std::vector<Operation> repeated(2000, too_wide);
  std::size_t before = renderer_->qr_encodings();
  RenderedReceipt receipt = renderer_->render(repeated, PaperWidth::Mm58);
  EXPECT_EQ(receipt.notes.lines(),
            (std::vector<std::string>{
                "QR code is 400 dots wide, wider than the paper; not printed (75 times)",
                "QR code not printed: too many QR codes on this receipt could not be printed "
                "(1925 times)"}));
  // The next receipt of the same code is not encoded again either.
  receipt = renderer_->render(repeated, PaperWidth::Mm58);
  EXPECT_EQ(renderer_->qr_encodings() - before, 1u);

  repeated.assign(2000, unencodable);
  before = renderer_->qr_encodings();
  receipt = renderer_->render(repeated, PaperWidth::Mm58);
  EXPECT_EQ(renderer_->qr_encodings() - before, 1u);

  // Two codes taking turns are encoded each time, but refused ones count against the length of
  // the receipt: past it they are only noted.
  QrCode other = too_wide;
  other.data.back() = 'b';
  std::vector<Operation> alternating;
  for (int i = 0; i < 1000; ++i) {
    alternating.emplace_back(too_wide);
    alternating.emplace_back(other);
  }
  before = renderer_->qr_encodings();
  receipt = renderer_->render(alternating, PaperWidth::Mm58);
  EXPECT_EQ(renderer_->qr_encodings() - before,
            static_cast<std::size_t>((kMaxReceiptDots + 399) / 400));
  EXPECT_EQ(receipt.notes.lines().back(),
            "QR code not printed: too many QR codes on this receipt could not be printed (1925 "
            "times)");
}

// The bars, read back by an independent reader (zbarimg), give the data they were made from.
TEST_F(RendererTest, CodesReadBackAsTheirData) {
  ASSERT_TRUE(renderer_.has_value()) << renderer_.error();
  // The reader is one of the test packages (scripts/deps.sh test); without it this test would
  // prove nothing, so it fails.
  ASSERT_EQ(std::system("command -v zbarimg >/dev/null 2>&1"), 0)
      << "zbarimg (zbar-tools) is missing";
  // ASCII: the reader takes other bytes in a QR code for Shift JIS.
  const std::string qr_data = "https://example.com/r?id=12&total=12.50";
  const struct {
    std::string stream;
    std::string read;
  } cases[] = {
      {kGs + "kC\x0c" + "400638133393", "EAN-13:4006381333931"},
      {kGs + "k\x02" + "5901234123457" + std::string(1, '\0'), "EAN-13:5901234123457"},
      {kGs + "kI\x0f" + "{ANO. {C" + bytes_of({20, 24, 12, 17}) + "{Bx", "CODE-128:NO. 20241217x"},
      {kGs + "kI\x0d" + "{B{{a~{SZ{4!?", "CODE-128:{a~Z!?"},
      // Shifted to set B for one lowercase letter, which set A lacks.
      {kGs + "kI\x08" + "{AAB{SaC", "CODE-128:ABaC"},
      {kGs + "(k" + bytes_of({3, 0, 49, 69, 51}) + kGs + "(k" +
           bytes_of({static_cast<int>(qr_data.size() + 3), 0, 49, 80, 48}) + qr_data + kGs + "(k" +
           bytes_of({3, 0, 49, 81, 48}),
       "QR-Code:" + qr_data},
  };
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("quelm-code-" + std::to_string(getpid()) + ".png");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.read);
    const RenderedReceipt receipt = render(c.stream);
    ASSERT_TRUE(receipt.notes.empty());
    ASSERT_TRUE(write_png(path, receipt.image).has_value());
    std::string read;
    if (FILE* reader = popen(("zbarimg -q " + path.string() + " 2>/dev/null").c_str(), "r")) {
      std::array<char, 256> buffer{};
      while (std::fgets(buffer.data(), buffer.size(), reader) != nullptr) read += buffer.data();
      pclose(reader);
    }
    EXPECT_EQ(read, c.read + "\n");
  }
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace quelm::virtual_printer
