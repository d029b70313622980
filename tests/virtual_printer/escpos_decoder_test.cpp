/*
 * Feeds ESC/POS byte streams to the decoder and compares the resulting operations, including the
 * entries for commands it passes over. One table of printable commands serves two tests, which
 * decode it whole and in small pieces and expect the same result once neighbouring texts are
 * joined. The remaining tests follow the skipped entries: their offset, length and reason, what is
 * reported when the stream ends early, and how an image above the size limit is passed over.
 * Correct lengths matter most there, since a wrong one would print parameters as text or swallow
 * the text that follows.
 */
#include "escpos_decoder.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace quelm::virtual_printer {

// Readable operations in failure messages; GoogleTest names the alternative itself.
template <typename T>
requires(std::is_constructible_v<Operation, T> &&
         !std::is_same_v<T, Operation>) void PrintTo(const T& value, std::ostream* out) {
  // The branches not taken are discarded for each type, so a member such as utf8 needs to exist
  // only in its own alternative. Types without a branch print as {}, which leaves their values,
  // such as the flag of SetBold, out of the failure message.
  if constexpr (std::is_same_v<T, Text>) {
    *out << '"' << value.utf8 << '"';
  } else if constexpr (std::is_same_v<T, Skipped>) {
    *out << "{offset " << value.offset << ", length " << value.length << ", " << value.reason
         << "}";
  } else if constexpr (std::is_same_v<T, Barcode>) {
    *out << "{" << value.text << ", height " << value.height << ", width " << value.module_width
         << "}";
  } else if constexpr (std::is_same_v<T, QrCode>) {
    *out << "{" << value.data << ", size " << value.module_size << "}";
  } else if constexpr (std::is_same_v<T, RasterImage>) {
    *out << "{" << value.width << "x" << value.height << "}";
  } else {
    *out << "{}";
  }
}

namespace {

using namespace std::string_literals;

// Builds the string byte by byte, so zeros are kept and values above 127, such as 0xB9, can be
// written as plain numbers.
std::string bytes_of(std::initializer_list<int> values) {
  std::string bytes;
  for (const int value : values) bytes += static_cast<char>(value);
  return bytes;
}

// Kept apart from the command letters because a hex escape takes in every hex digit after it:
// "\x1bE" would be read as one escape, not as ESC and E. As these are std::string objects, + joins
// them with literals. A literal that contains a NUL needs the s suffix, or it would end at that
// NUL.
const std::string kEsc = "\x1b";
const std::string kGs = "\x1d";
const std::string kFs = "\x1c";

struct Case {
  const char* name;
  // A std::string rather than a C string, because many commands carry NUL parameters.
  std::string bytes;
  std::vector<Operation> expected;
};

// Some values are worked out from bits. Print mode 0xB9 has bits 0, 3, 4, 5 and 7 set, which turns
// on all five fields, while 0x10 sets bit 4 alone. In character size 0x21 the high half gives
// width 2 + 1 = 3 and the low half height 1 + 1 = 2. A raster header 1, 0, 2, 0 means 1 byte, so 8
// dots, by 2 rows. For EAN-13 the digits 590123412345, weighted 1 and 3 in turn, add up to 83, so
// the check digit is 7.
std::vector<Case> printed_cases() {
  return {
      {"ASCII text and LF", "Total\n", {Text{"Total"}, LineFeed{}}},
      {"CR is passed over", "a\r\nb", {Text{"a"}, LineFeed{}, Text{"b"}}},
      {"CP437 by default",
       "Ma\xa4"
       "ana caf\x82 \x85 \xd5",
       {Text{"Mañana café à ╒"}}},
      {"CP858 by ESC t 19",
       kEsc + "t\x13" +
           "\xd5 Ma\xa4"
           "ana caf\x82 \x85",
       {SelectCodePage{19}, Text{"€ Mañana café à"}}},
      {"ESC @ returns to CP437",
       kEsc + "t\x13" + kEsc + "@\xd5",
       {SelectCodePage{19}, Initialize{}, Text{"╒"}}},
      {"bold",
       kEsc + "E\x01" + kEsc + "E\x00"s + kEsc + "G\x01",
       {SetBold{true}, SetBold{false}, SetBold{true}}},
      {"underline as numbers and digits",
       kEsc + "-\x00"s + kEsc + "-\x02" + kEsc + "-1",
       {SetUnderline{0}, SetUnderline{2}, SetUnderline{1}}},
      {"print mode",
       kEsc + "!" + bytes_of({0xB9}) + kEsc + "!\x10",
       {SetPrintMode{Font::B, true, true, true, true},
        SetPrintMode{Font::A, false, true, false, false}}},
      {"status requests",
       "\x10\x04\x01\x10\x04\x02\x10\x04\x03\x10\x04\x04" + kGs + "r1" + kGs + "r\x02",
       {StatusRequest{StatusQuery::Printer}, StatusRequest{StatusQuery::OfflineCause},
        StatusRequest{StatusQuery::ErrorCause}, StatusRequest{StatusQuery::RollPaper},
        StatusRequest{StatusQuery::PaperSensor}, StatusRequest{StatusQuery::Drawer}}},
      {"font", kEsc + "M\x01" + kEsc + "M0", {SelectFont{Font::B}, SelectFont{Font::A}}},
      {"tab and reverse",
       "a\tb" + kGs + "B\x01" + kGs + "B\x00"s,
       {Text{"a"}, HorizontalTab{}, Text{"b"}, SetReverse{true}, SetReverse{false}}},
      {"character size",
       kGs + "!\x21" + kGs + "!\x77" + kGs + "!\x00"s,
       {SetCharacterSize{3, 2}, SetCharacterSize{8, 8}, SetCharacterSize{1, 1}}},
      {"alignment",
       kEsc + "a\x01" + kEsc + "a2" + kEsc + "a\x00"s,
       {SetAlignment{Alignment::Center}, SetAlignment{Alignment::Right},
        SetAlignment{Alignment::Left}}},
      {"feeds and line spacing",
       kEsc + "d\x03" + kEsc + "J\x28" + kEsc + "3\x40" + kEsc + "2",
       {FeedLines{3}, FeedDots{40}, SetLineSpacing{64}, SetLineSpacing{kDefaultLineSpacing}}},
      {"every form of cut",
       kGs + "V\x00"s + kGs + "V1" + kGs + "VA\x03" + kGs + "VB\x00"s + kGs + "Va\x05" + kEsc +
           "i" + kEsc + "m",
       {Cut{}, Cut{}, Cut{}, Cut{}, Cut{}, Cut{}, Cut{}}},
      {"raster image, double width",
       kGs + "v0\x01" + bytes_of({1, 0, 2, 0, 0xAA, 0x55}),
       {RasterImage{8, 2, 2, 1, {0xAA, 0x55}}}},
      {"raster image, quadruple, mode as digit",
       kGs + "v03" + bytes_of({1, 0, 1, 0, 0xF0}),
       {RasterImage{8, 1, 2, 2, {0xF0}}}},
      {"EAN-13 from 12 digits, with height, width and text position",
       kGs + "h\x50" + kGs + "w\x02" + kGs + "H\x02" + kGs + "kC\x0c" + "590123412345",
       {Barcode{Symbology::Ean13,
                {5, 9, 0, 1, 2, 3, 4, 1, 2, 3, 4, 5, 7},
                "5901234123457",
                80,
                2,
                TextPosition::Below}}},
      {"EAN-13 ended by NUL, with its check digit",
       kGs + "k\x02" + "5901234123457" + std::string(1, '\0'),
       {Barcode{Symbology::Ean13,
                {5, 9, 0, 1, 2, 3, 4, 1, 2, 3, 4, 5, 7},
                "5901234123457",
                162,
                3,
                TextPosition::None}}},
      {"CODE128 switching from set B to set C",
       kGs + "kI\x08" + "{BAb{C" + bytes_of({12, 34}),
       // Check value: (104 + 33*1 + 66*2 + 99*3 + 12*4 + 34*5) % 103 = 784 % 103 = 63.
       {Barcode{Symbology::Code128,
                {104, 33, 66, 99, 12, 34, 63},
                "Ab1234",
                162,
                3,
                TextPosition::None}}},
      {"CODE128 shift from set B: a control character of set A",
       kGs + "kI\x08" + "{Bab{S\x0d" + "c",
       // Check value: (104 + 65*1 + 66*2 + 98*3 + 77*4 + 67*5) % 103 = 1238 % 103 = 2.
       {Barcode{
           Symbology::Code128, {104, 65, 66, 98, 77, 67, 2}, "abc", 162, 3, TextPosition::None}}},
      {"CODE128 shift from set A: a lowercase letter of set B",
       kGs + "kI\x08" + "{AAB{SaC",
       // Check value: (103 + 33*1 + 34*2 + 98*3 + 65*4 + 35*5) % 103 = 933 % 103 = 6.
       {Barcode{
           Symbology::Code128, {103, 33, 34, 98, 65, 35, 6}, "ABaC", 162, 3, TextPosition::None}}},
      {"QR code with size and level",
       kGs + "(k" + bytes_of({3, 0, 49, 67, 6}) + kGs + "(k" + bytes_of({3, 0, 49, 69, 50}) + kGs +
           "(k" + bytes_of({7, 0, 49, 80, 48}) + "hola" + kGs + "(k" + bytes_of({3, 0, 49, 81, 48}),
       {QrCode{"hola", 6, QrLevel::Q}}},
      {"ESC @ resets the barcode and QR settings",
       kGs + "h\x50" + kGs + "(k" + bytes_of({3, 0, 49, 67, 9}) + kEsc + "@" + kGs + "(k" +
           bytes_of({4, 0, 49, 80, 48, 'x'}) + kGs + "(k" + bytes_of({3, 0, 49, 81, 48}) + kGs +
           "kC\x0c" + "590123412345",
       {Initialize{}, QrCode{"x", 3, QrLevel::L},
        Barcode{Symbology::Ean13,
                {5, 9, 0, 1, 2, 3, 4, 1, 2, 3, 4, 5, 7},
                "5901234123457",
                162,
                3,
                TextPosition::None}}},
  };
}

// Text may arrive in several operations when the stream comes in pieces; joined, it is the same.
std::vector<Operation> join_text(std::vector<Operation> operations) {
  std::vector<Operation> joined;
  for (Operation& operation : operations) {
    auto* text = std::get_if<Text>(&operation);
    // Looked up again on each pass, since push_back may move the elements and leave an older
    // pointer dangling. The empty test comes first because back() needs an element.
    auto* previous = joined.empty() ? nullptr : std::get_if<Text>(&joined.back());
    if (text != nullptr && previous != nullptr) {
      // Only direct neighbours merge. From one-byte pieces, T, o, t, a, l become one Total, but a
      // LineFeed between two texts keeps them apart.
      previous->utf8 += text->utf8;
    } else {
      joined.push_back(std::move(operation));
    }
  }
  return joined;
}

TEST(EscposDecoder, DecodesPrintedCommands) {
  for (const Case& c : printed_cases()) {
    SCOPED_TRACE(c.name);
    // Compared without join_text, so a stream decoded in one go must give each unbroken run of
    // characters as a single Text.
    EXPECT_EQ(decode(as_bytes(c.bytes)), c.expected);
  }
}

TEST(EscposDecoder, DecodesTheSameFromPiecesOfAnySize) {
  for (const Case& c : printed_cases()) {
    SCOPED_TRACE(c.name);
    // With pieces of 1 byte every command is cut at each of its bytes; the other sizes move the
    // cuts to different places, so that some pieces hold the end of one command and the start of
    // the next.
    for (const std::size_t piece : {1, 2, 3, 7}) {
      SCOPED_TRACE(piece);
      // A new decoder for each size, because code page, barcode and QR settings carry over from
      // one feed to the next and would leak into the following run.
      Decoder decoder;
      std::vector<Operation> operations;
      const auto bytes = as_bytes(c.bytes);
      for (std::size_t i = 0; i < bytes.size(); i += piece) {
        // The last piece may be short: 6 bytes in pieces of 7 make one feed of 6. Asking subspan
        // for more than is left would be undefined behaviour.
        auto decoded = decoder.feed(bytes.subspan(i, std::min(piece, bytes.size() - i)));
        operations.insert(operations.end(), decoded.begin(), decoded.end());
      }
      // Called once after the last piece, and its operations are appended last, so that whatever
      // the decoder still held back is compared too.
      auto rest = decoder.finish();
      operations.insert(operations.end(), rest.begin(), rest.end());
      EXPECT_EQ(join_text(std::move(operations)), c.expected);
    }
  }
}

struct SkipCase {
  const char* name;
  std::string bytes;
  std::size_t length;  // of the skipped command at offset 2, after "a\n"
  // Compared word for word, so a change to the decoder's wording has to be made here as well.
  std::string reason;
};

TEST(EscposDecoder, SkipsOtherCommandsByTheirLength) {
  // Lengths count the whole command, prefix included. GS ( x with pL pH = 2, 0 is 3 + 2 + 2 = 7.
  // The column image has 2 columns of 3 bytes after 5 bytes of header, so 11. The user-defined
  // characters take 5 bytes, then 1 + 3 for a character one dot wide and 1 + 6 for one two dots
  // wide, so 16. The barcodes have 4 bytes before their data, so eleven digits give 15.
  const SkipCase cases[] = {
      {"drawer kick, three parameters", kEsc + "p" + bytes_of({0, 25, 250}), 5,
       "command not drawn here"},
      {"international character set, one parameter", kEsc + "R\x07", 3, "command not drawn here"},
      {"GS ( family by pL pH", kGs + "(x" + bytes_of({2, 0}) + "ab", 7, "command not drawn here"},
      {"ESC ( family by pL pH", kEsc + "(A" + bytes_of({4, 0, 48, 55, 3, 10}), 9,
       "command not drawn here"},
      {"two-dimensional code other than QR", kGs + "(k" + bytes_of({4, 0, 48, 65, 1, 2}), 9,
       "two-dimensional code not drawn here"},
      {"column bit image, 24 dots", kEsc + "*" + bytes_of({33, 2, 0, 1, 2, 3, 4, 5, 6}), 11,
       "bit image in columns not drawn here"},
      {"graphics with a four-byte length", kGs + "8L" + bytes_of({3, 0, 0, 0, 48, 112, 1}), 10,
       "graphics command not drawn here"},
      {"left margin, two parameters", kGs + "L" + bytes_of({10, 0}), 4, "command not drawn here"},
      {"tab positions up to NUL", kEsc + "D" + bytes_of({8, 16, 0}), 5,
       "tab positions not used here"},
      {"user-defined characters",
       kEsc + "&" + bytes_of({3, 65, 66, 1, 1, 2, 3, 2, 1, 2, 3, 4, 5, 6}), 16,
       "user-defined characters not used here"},
      {"real-time request", "\x10\x05\x02", 3, "real-time command"},
      {"status the printer does not answer here", kGs + "r\x04", 3,
       "status request not answered here"},
      // Commands whose parameters would otherwise be printed as text.
      {"NV bit image, one of 8 by 8 dots", kFs + "q\x01" + bytes_of({1, 0, 1, 0}) + "abcdefgh", 15,
       "NV bit images not stored here"},
      {"bit image of variable height, 2 by 3", kGs + "Q0" + bytes_of({0, 2, 0, 3, 0}) + "abcdef",
       14, "bit image of variable height not drawn here"},
      {"maintenance counter", kGs + "g0" + bytes_of({0, 20, 0}), 6, "command not drawn here"},
      {"counter print mode", kGs + "C1" + bytes_of({1, 0, 50, 0, 1, 1}), 9,
       "counter command not used here"},
      {"NV user memory written", kFs + "g1" + bytes_of({0, 0, 0, 0, 0, 3, 0}) + "abc", 13,
       "NV user memory not used here"},
      {"NV user memory read", kFs + "g2" + bytes_of({0, 0, 0, 0, 0, 3, 0}), 10,
       "NV user memory not used here"},
      {"peripheral status, not answered", kEsc + "u0", 3, "command not drawn here"},
      {"online recovery wait", kGs + "z0" + bytes_of({1, 1}), 5, "command not drawn here"},
      // Multipliers of 9 to 16 are outside the command's range.
      {"character size with bit 3", kGs + "!\x08", 3, "character size out of range"},
      {"character size with bit 7", kGs + "!\x80", 3, "character size out of range"},
      {"unknown escape", kEsc + "y", 2, "unknown command"},
      {"unknown group command", kGs + "\x01", 2, "unknown command"},
      {"code page the printer numbers but iconv lacks", kEsc + "t\x63", 3,
       "code page 99 not available"},
      {"font the printer may have but is not drawn", kEsc + "Ma", 3, "font 97 not available"},
      {"unknown cut", kGs + "V\x07", 3, "unknown form of cut"},
      {"barcode type not drawn", kGs + "kE\x03" + "ABC", 7, "barcode type not drawn here"},
      {"EAN-13 of eleven digits", kGs + "kC\x0b" + "12345678901", 15, "invalid barcode data"},
      {"EAN-13 with a wrong check digit", kGs + "kC\x0d" + "5901234123450", 17,
       "invalid barcode data"},
      {"CODE128 without a code set", kGs + "kI\x03" + "abc", 7, "invalid barcode data"},
      {"CODE128 shift with nothing after it", kGs + "kI\x05" + "{Ba{S", 9, "invalid barcode data"},
      {"CODE128 shift followed by a function", kGs + "kI\x07" + "{Ba{S{1", 11,
       "invalid barcode data"},
      {"CODE128 shift in code set C", kGs + "kI\x05" + "{C" + bytes_of({12}) + "{S", 9,
       "invalid barcode data"},
      {"QR code printed before any data", kGs + "(k" + bytes_of({3, 0, 49, 81, 48}), 8,
       "QR code printed without data"},
      {"a run of NUL is one entry", std::string(4, '\0'), 4, "control character"},
  };
  for (const SkipCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The text around the command shows both of its ends: a and LF put it at offset 2, and b must
    // come out as text of its own. A length too short would print parameters before b, and one too
    // long would swallow it.
    const std::string stream = "a\n" + c.bytes + "b";
    const std::vector<Operation> operations = decode(as_bytes(stream));
    // Text, LineFeed, Skipped and Text. This must stop the test on failure, because the checks
    // below index into the vector.
    ASSERT_EQ(operations.size(), 4u);
    EXPECT_EQ(operations[0], Operation(Text{"a"}));
    const auto* skipped = std::get_if<Skipped>(&operations[2]);
    ASSERT_NE(skipped, nullptr);
    EXPECT_EQ(skipped->offset, 2u);
    EXPECT_EQ(skipped->length, c.length);
    EXPECT_EQ(skipped->reason, c.reason);
    // An entry keeps only the first kShownBytes bytes of a command, while its length counts them
    // all.
    const std::size_t shown = std::min(kShownBytes, c.bytes.size());
    // A run of the same control character is stored as one byte: four NULs give length 4 but a
    // single byte to show.
    EXPECT_EQ(skipped->bytes, std::vector<std::uint8_t>(
                                  c.bytes.begin(),
                                  c.bytes.begin() + (c.reason == "control character" ? 1 : shown)));
    EXPECT_EQ(operations[3], Operation(Text{"b"}));
  }
}

TEST(EscposDecoder, PassesOverEachImageOfAnNvDefinition) {
  // Two images: 1 by 1 byte (8 bytes of data), then 1 by 2 (16 bytes).
  const std::string images = kFs + "q\x02" + bytes_of({1, 0, 1, 0}) + std::string(8, 'x') +
                             bytes_of({1, 0, 2, 0}) + std::string(16, 'y');
  // Each image has a 4-byte size and then width times height times 8 bytes of data. The first
  // entry also counts the 3 bytes FS q 2, so it is 3 + 4 + 8 = 15 long; the second starts at
  // offset 15 and is 4 + 16 = 20 long.
  const std::vector<Operation> operations = decode(as_bytes(images + "ok"));
  ASSERT_EQ(operations.size(), 3u);
  EXPECT_EQ(std::get<Skipped>(operations[0]).length, 15u);
  EXPECT_EQ(std::get<Skipped>(operations[1]).offset, 15u);
  EXPECT_EQ(std::get<Skipped>(operations[1]).length, 20u);
  EXPECT_EQ(std::get<Skipped>(operations[1]).reason, "NV bit image not stored here");
  EXPECT_EQ(operations[2], Operation(Text{"ok"}));
  // A stream that ends between the images says so.
  const std::vector<Operation> short_of_one = decode(as_bytes(images.substr(0, 15)));
  // The first 15 bytes end exactly after the first image, so its own entry is complete. The
  // missing one is reported with length 0 at the offset where the stream ended.
  ASSERT_EQ(short_of_one.size(), 2u);
  EXPECT_EQ(std::get<Skipped>(short_of_one[1]),
            (Skipped{15, 0, {}, "the stream ended before 1 more NV bit image"}));
  // One that ends inside the first image, of 2 by 1 bytes here, says both.
  const std::string two_by_one = kFs + "q\x02" + bytes_of({2, 0, 1, 0}) + std::string(13, 'x');
  const std::vector<Operation> inside_the_first = decode(as_bytes(two_by_one));
  ASSERT_EQ(inside_the_first.size(), 3u);
  // The length is the announced one: 3 + 4 + 2 * 1 * 8 = 23. Only 3 + 4 + 13 = 20 bytes came,
  // which gives the offset 20 and the 3 missing bytes of the next entry.
  EXPECT_EQ(std::get<Skipped>(inside_the_first[0]).length, 23u);
  EXPECT_EQ(
      std::get<Skipped>(inside_the_first[1]),
      (Skipped{
          20, 0, {}, "the stream ended 3 bytes before the end of the command passed over above"}));
  EXPECT_EQ(std::get<Skipped>(inside_the_first[2]),
            (Skipped{20, 0, {}, "the stream ended before 1 more NV bit image"}));
}

TEST(EscposDecoder, ReportsACommandThatTheStreamEndsInside) {
  // Each command is complete as written, so every shorter prefix ends inside it. If one is edited,
  // its length bytes must still match its data: in the QR command, 7 counts the three bytes 49,
  // 80, 48 and the four letters.
  const std::string commands[] = {
      kEsc + "!\x08",
      kGs + "v0\x00"s + bytes_of({2, 0, 2, 0, 1, 2, 3, 4}),
      kGs + "kC\x0c" + "590123412345",
      kGs + "(k" + bytes_of({7, 0, 49, 80, 48}) + "hola",
      kGs + "VA\x03",
  };
  for (const std::string& command : commands) {
    // Starts at 1, as an empty stream holds no command to report, and stops before the full size,
    // where the command would be complete.
    for (std::size_t cut = 1; cut < command.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << "first " << cut << " bytes of " << command);
      const std::vector<Operation> operations =
          decode(as_bytes(std::string_view(command).substr(0, cut)));
      ASSERT_EQ(operations.size(), 1u);
      // The expected entry shows the whole prefix. The longest is 15 bytes, from the 16-byte
      // EAN-13 command, so a longer command added above could exceed what an entry shows.
      EXPECT_EQ(operations[0],
                Operation(Skipped{0, cut,
                                  std::vector<std::uint8_t>(command.begin(), command.begin() + cut),
                                  "the stream ended inside this command"}));
    }
  }
}

TEST(EscposDecoder, PassesOverAnImageAboveTheLimitWithoutHoldingIt) {
  // 4096 bytes by 4096 rows: 16 MiB announced, of which only a few bytes come.
  const std::string header = kGs + "v0\x00"s + bytes_of({0, 16, 0, 16});
  Decoder decoder;
  std::vector<Operation> operations = decoder.feed(as_bytes(header + std::string(100, 'x')));
  // The entry comes while most of the image is still missing, with the announced length: 8 bytes
  // of header and 4096 * 4096 of data. The width in its reason is in dots, 4096 * 8 = 32768.
  ASSERT_EQ(operations.size(), 1u);
  const auto* skipped = std::get_if<Skipped>(&operations[0]);
  ASSERT_NE(skipped, nullptr);
  EXPECT_EQ(skipped->length, 8u + (16u << 20));
  EXPECT_EQ(skipped->reason, "raster image of 32768×4096 dots is larger than the limit of 4 MiB");
  // The bytes that follow belong to the image already reported, so they yield neither text nor a
  // second entry.
  EXPECT_TRUE(decoder.feed(as_bytes(std::string(1000, 'x'))).empty());
  operations = decoder.finish();
  ASSERT_EQ(operations.size(), 1u);
  // The offset is where the stream ended, 8 + 100 + 1000 = 1108, not where the image began.
  EXPECT_EQ(std::get<Skipped>(operations[0]).offset, header.size() + 1100);

  // Once the image is over, decoding goes on.
  Decoder whole;
  // 2048 bytes by 2049 rows, just above the limit.
  const std::string small_header = kGs + "v0\x00"s + bytes_of({0, 8, 1, 8});
  // The header alone yields nothing yet; the entry arrives with the feed that brings the data.
  EXPECT_TRUE(whole.feed(as_bytes(small_header)).empty());
  // 2048 * 2049 is 4196352 bytes, one row of 2048 more than the 4194304 of 4 MiB. The text after
  // it must be decoded again, which fails if the count of bytes to pass over is off by even one.
  std::string rest(2048 * 2049, '\0');
  rest += "ok";
  const auto decoded = whole.feed(as_bytes(rest));
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(std::get<Skipped>(decoded[0]).length, 8u + 2048 * 2049);
  EXPECT_EQ(decoded[1], Operation(Text{"ok"}));
}

}  // namespace
}  // namespace quelm::virtual_printer
