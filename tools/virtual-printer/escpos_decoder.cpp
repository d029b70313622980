/*
 * Turns a printer's byte stream into a list of operations, whatever the sizes of the pieces it
 * arrives in. feed() appends each piece to a buffer and decodes one command at a time; a command
 * lacking the bytes it needs leaves the buffer untouched and is tried again from its start after
 * the next piece. Commands that are not drawn go through skip(), which reports them and lets the
 * rest of their bytes pass without storing them. Code page, barcode and QR settings live in the
 * decoder between commands, so order matters. finish() must come last, to report what the stream
 * left incomplete.
 */
#include "escpos_decoder.hpp"

#include <fmt/format.h>
#include <iconv.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <variant>

#include "text/unicode.hpp"

namespace quelm::virtual_printer {

namespace {

constexpr std::uint8_t kEscape = 0x1B;
constexpr std::uint8_t kGroup = 0x1D;
constexpr std::uint8_t kFileSeparator = 0x1C;
constexpr std::uint8_t kDataLinkEscape = 0x10;
constexpr std::uint8_t kLineFeed = 0x0A;
constexpr std::uint8_t kCarriageReturn = 0x0D;
constexpr std::uint8_t kHorizontalTab = 0x09;
// The barcode and QR settings that ESC @ puts back. Heights, module widths and module sizes sent
// later replace them until the next ESC @.
constexpr int kDefaultBarcodeHeight = 162;
constexpr int kDefaultModuleWidth = 3;
constexpr int kDefaultQrModuleSize = 3;
// More than a text for the reader: skip() compares a reason with this one to decide whether two
// entries may be joined, so both places that report a control character must use it.
constexpr std::string_view kControlReason = "control character";

// The printer's numbers of the code pages that glibc's iconv can translate.
const char* code_page_name(int page) {
  // Null also serves as the test for support: one_parameter_command refuses a page without a name,
  // so an ESC t never makes the decoder select a page that build_code_page_table could not be
  // given a name for.
  switch (page) {
    case 0:
      return "CP437";
    case 2:
      return "CP850";
    case 3:
      return "CP860";
    case 4:
      return "CP863";
    case 5:
      return "CP865";
    case 16:
      return "CP1252";
    case 17:
      return "CP866";
    case 18:
      return "CP852";
    case 19:
      return "CP858";
    default:
      return nullptr;
  }
}

// The code points of the 256 bytes of a code page; a byte without one becomes U+FFFD.
std::vector<char32_t> build_code_page_table(const char* name) {
  // Filled with the replacement character first, so that a byte iconv refuses, or a whole page it
  // cannot open, still has a printable entry and the table can be indexed by any byte.
  std::vector<char32_t> table(256, U'\uFFFD');
  // The form with an explicit byte order writes no byte order mark, so one character is exactly 4
  // bytes. The memcpy below reads them in the host's own order, which therefore has to be
  // little-endian.
  const iconv_t converter = iconv_open("UTF-32LE", name);
  if (converter == reinterpret_cast<iconv_t>(-1)) return table;
  for (int byte = 0; byte < 256; ++byte) {
    char in = static_cast<char>(byte);
    std::array<char, 16> out{};
    char* in_pointer = &in;
    char* out_pointer = out.data();
    std::size_t in_left = 1;
    std::size_t out_left = out.size();
    // Puts the converter back in its initial state, so that a byte that failed cannot affect the
    // one after it.
    iconv(converter, nullptr, nullptr, nullptr, nullptr);
    // Both tests are needed: the call must succeed, and it must have written one code point. A
    // byte that yields nothing, or more than one code point, keeps U+FFFD.
    if (iconv(converter, &in_pointer, &in_left, &out_pointer, &out_left) !=
            static_cast<size_t>(-1) &&
        out.size() - out_left == 4) {
      std::uint32_t code_point = 0;
      std::memcpy(&code_point, out.data(), 4);
      table[byte] = static_cast<char32_t>(code_point);
    }
  }
  iconv_close(converter);
  return table;
}

// Parameters accepted both as a small number and as its ASCII digit (1 or '1').
int digit_or_number(std::uint8_t n) { return n >= '0' && n <= '9' ? n - '0' : n; }

// The number of parameter bytes of the commands that are passed over, or -1 for a command this
// table does not know.
int escape_parameters(std::uint8_t command) {
  // The counts leave out ESC and the command byte, which decode_escape adds: ESC $ has 2 here and
  // is 4 bytes long. A result of -1 is not yet an unknown command, since decode_escape then asks
  // one_parameter_command.
  switch (command) {
    case '<':
    case 'L':
    case 'S':
    case 'v':
    case 0x0C:
      return 0;
    case ' ':
    case '%':
    case '=':
    case '?':
    case 'R':
    case 'U':
    case 'V':
    case 'e':
    case 'r':
    case 'T':
    case '{':
    case 'K':
    case 'u':
      return 1;
    case '$':
    case '\\':
    case 'c':
      return 2;
    case 'p':
      return 3;
    case 'W':
      return 8;
    default:
      return -1;
  }
}

// The same for GS. decode_group handles the commands of variable length and those with an effect
// of their own before it looks here, so -1 at that point does mean an unknown command.
int group_parameters(std::uint8_t command) {
  switch (command) {
    case ':':
    case 'c':
      return 0;
    case 'b':
    case 'f':
    case 'I':
    case 'a':
    case '/':
    case 'E':
    case 'T':
    case 'j':
      return 1;
    case 'L':
    case 'W':
    case 'P':
    case '$':
    case '\\':
      return 2;
    case '^':
    case 'z':  // GS z 0 t1 t2
      return 3;
    case 'g':  // GS g 0 m nL nH and GS g 2 m nL nH
      return 4;
    default:
      return -1;
  }
}

// The same for FS. The forms '(', 'q' and 'g' carry their own lengths and are dealt with in
// decode_file_separator before this table is asked.
int file_separator_parameters(std::uint8_t command) {
  switch (command) {
    case '.':
    case '&':
      return 0;
    case '!':
    case '-':
    case 'C':
    case 'W':
      return 1;
    case 'p':
    case 'S':
    case '?':
      return 2;
    default:
      return -1;
  }
}

// Why a command is passed over instead of drawn; skip() turns it into a Skipped operation.
struct PassedOver {
  std::string reason;
};

// The ESC commands with one parameter byte `n`, and what each makes of it; nothing for a command
// that is not one of them.
std::optional<std::variant<Operation, PassedOver>> one_parameter_command(std::uint8_t command,
                                                                         std::uint8_t n) {
  switch (command) {
    case 'E':
    case 'G':
      // Only the lowest bit counts, so the digits work as well as the numbers: '0' is 48, even,
      // and turns bold off; '1' is 49, odd, and turns it on.
      return SetBold{(n & 1) != 0};
    case '-': {
      // digit_or_number leaves other bytes as they are, so the upper limit is checked after it:
      // '2' becomes 2 and passes, while 50 less 48 and a plain 2 mean the same and 3 is refused.
      const int thickness = digit_or_number(n);
      if (thickness > 2) return PassedOver{"invalid underline"};
      return SetUnderline{thickness};
    }
    case '!':
      // One byte sets five attributes at once, and a clear bit switches its attribute off: n =
      // 0x30 has bits 4 and 5 set, so it selects font A and turns on only the third and fourth
      // fields. Bits 1, 2 and 6 are ignored.
      return SetPrintMode{(n & 0x01) != 0 ? Font::B : Font::A, (n & 0x08) != 0, (n & 0x10) != 0,
                          (n & 0x20) != 0, (n & 0x80) != 0};
    case 'M': {
      const int font = digit_or_number(n);
      if (font > 1) return PassedOver{fmt::format("font {} not available", n)};
      // The cast needs the enumerators in the printer's numbering, and so does the one for the
      // alignment below. The range check before it keeps out values without an enumerator.
      return SelectFont{static_cast<Font>(font)};
    }
    case 'a': {
      const int alignment = digit_or_number(n);
      if (alignment > 2) return PassedOver{"invalid alignment"};
      return SetAlignment{static_cast<Alignment>(alignment)};
    }
    case 'd':
      return FeedLines{n};
    case 'J':
      return FeedDots{n};
    case '3':
      return SetLineSpacing{n};
    case 't':
      // Refused here rather than when text arrives, so that the page selected before stays in
      // force and the text after the command is still translated by it.
      if (code_page_name(n) == nullptr) {
        return PassedOver{fmt::format("code page {} not available", n)};
      }
      return SelectCodePage{n};
    default:
      return std::nullopt;
  }
}

// Appends the symbol value of a data byte in code set A or B; false when the set lacks it.
bool encode_code128_character(std::uint8_t c, char set, Barcode& barcode) {
  // Set A holds the control characters and has no lower case: 'A' (65) becomes 33, and a line feed
  // (10) becomes 74. Control characters are left out of the readable text, which has no glyph for
  // them.
  if (set == 'A') {
    if (c > 0x5F) return false;
    barcode.data.push_back(c < 0x20 ? c + 64 : c - 32);
    if (c >= 0x20) barcode.text += static_cast<char>(c);
    return true;
  }
  // Set B runs from the space to 0x7F, giving the values 0 to 95: 'a' (97) becomes 65.
  if (c < 0x20 || c > 0x7F) return false;
  barcode.data.push_back(c - 32);
  barcode.text += static_cast<char>(c);
  return true;
}

// CODE128 symbol values from the printer's form of the data: "{A", "{B" or "{C" first, "{x"
// switches or inserts a function, and in code set C each byte is a value from 0 to 99. "{S" (shift)
// takes the one character after it from the other of sets A and B.
bool encode_code128(std::span<const std::uint8_t> data, Barcode& barcode) {
  // The data must name its starting code set, for there is no default. On any false return the
  // barcode may be partly filled, and decode_barcode throws it away.
  if (data.size() < 2 || data[0] != '{') return false;
  char set = static_cast<char>(data[1]);
  if (set == 'A') {
    barcode.data.push_back(103);
  } else if (set == 'B') {
    barcode.data.push_back(104);
  } else if (set == 'C') {
    barcode.data.push_back(105);
  } else {
    return false;
  }
  // True from a "{S" until the next character has been encoded. The set itself does not change, so
  // the character after that one is read in the old set again.
  bool shifted = false;
  for (std::size_t i = 2; i < data.size();) {
    const std::uint8_t c = data[i];
    // The set of this one character.
    const char character_set = shifted ? (set == 'A' ? 'B' : 'A') : set;
    // A brace starts an escape in all three sets. In set C it cannot be mistaken for data, since
    // its code, 123, is above the largest pair, 99.
    if (c == '{') {
      if (i + 1 >= data.size()) return false;
      const std::uint8_t next = data[i + 1];
      i += 2;
      if (next == '{') {
        if (!encode_code128_character('{', character_set, barcode)) return false;
        shifted = false;
        continue;
      }
      // After a shift comes a character, not a function.
      if (shifted) return false;
      if (next == 'A' || next == 'B' || next == 'C') {
        // A switch to the set in force must add no symbol: its value would be read as function 4,
        // which is 101 in set A and 100 in set B.
        if (next == set) continue;
        barcode.data.push_back(next == 'A' ? 101 : next == 'B' ? 100 : 99);
        set = static_cast<char>(next);
      } else if (next == 'S') {
        // Shift exists only between sets A and B; in set C the value 98 is the pair of digits 98.
        if (set == 'C') return false;
        barcode.data.push_back(98);
        shifted = true;
      } else if (next == '1') {
        barcode.data.push_back(102);
      } else if (next == '2' || next == '3') {
        // Functions 2 and 3 have no symbol in set C, where 97 and 96 are digit pairs. Function 1
        // has the same value in all three sets and so needs no check.
        if (set == 'C') return false;
        barcode.data.push_back(next == '2' ? 97 : 96);
      } else if (next == '4') {
        if (set == 'C') return false;
        barcode.data.push_back(set == 'A' ? 101 : 100);
      } else {
        return false;
      }
      continue;
    }
    // One byte here is one pair of digits: 7 is stored as the value 7 and adds "07" to the text,
    // the zero being part of what a scanner reads.
    if (character_set == 'C') {
      if (c > 99) return false;
      barcode.data.push_back(c);
      barcode.text += fmt::format("{:02}", c);
    } else if (!encode_code128_character(c, character_set, barcode)) {
      return false;
    }
    shifted = false;
    ++i;
  }
  // A shift with no character after it is an error, and so is a barcode that holds nothing but its
  // start symbol.
  if (shifted || barcode.data.size() < 2) return false;
  // The check symbol is the start value plus each later value times its position, modulo 103. For
  // "{BA" the values are 104 and 33: 104 + 33 × 1 = 137, and 137 % 103 = 34 is appended.
  int sum = barcode.data[0];
  for (std::size_t i = 1; i < barcode.data.size(); ++i) {
    sum += barcode.data[i] * static_cast<int>(i);
  }
  barcode.data.push_back(sum % 103);
  return true;
}

// EAN-13 from 12 digits (the check digit is computed) or 13 (it must be right).
bool encode_ean13(std::span<const std::uint8_t> data, Barcode& barcode) {
  // The length is settled first, because the sum below reads twelve digits without looking at the
  // size again.
  if (data.size() != 12 && data.size() != 13) return false;
  for (const std::uint8_t c : data) {
    if (c < '0' || c > '9') return false;
    barcode.data.push_back(c - '0');
  }
  int sum = 0;
  for (std::size_t i = 0; i < 12; ++i) sum += barcode.data[i] * (i % 2 == 0 ? 1 : 3);
  // The digits weigh 1 and 3 in turn, and the check digit brings the sum up to a multiple of ten.
  // For 123456789012 the sum is 26 + 3 × 22 = 92 and the digit is 8. The outer remainder turns a
  // 10 into 0 when the sum is already a multiple.
  const int check = (10 - sum % 10) % 10;
  if (barcode.data.size() == 13 && barcode.data[12] != check) return false;
  if (barcode.data.size() == 12) barcode.data.push_back(check);
  for (const int digit : barcode.data) barcode.text += static_cast<char>('0' + digit);
  return true;
}

}  // namespace

Decoder::Decoder() = default;
Decoder::~Decoder() = default;

// Returns the operations that these bytes complete. Text is not held back, so a line divided
// between two calls comes out as two Text operations.
std::vector<Operation> Decoder::feed(std::span<const std::uint8_t> bytes) {
  std::vector<Operation> out;
  // The rest of a command already reported as skipped goes by first, straight from the input. It
  // must not reach the buffer, where it would be decoded as commands.
  if (skip_remaining_ > 0) {
    const std::size_t passed =
        static_cast<std::size_t>(std::min<std::uint64_t>(skip_remaining_, bytes.size()));
    skip_remaining_ -= passed;
    offset_ += passed;
    bytes = bytes.subspan(passed);
  }
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  // The loop ends because each Done has consumed at least one byte, and NeedMore consumes none. A
  // new command handler has to keep to both.
  while (position_ < pending_.size()) {
    if (decode_one(out) == Step::NeedMore) break;
  }
  // The decoded bytes are removed once per call and not after each command, which would move the
  // rest of the buffer every time. Until then position_ marks where the next command starts.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(position_));
  position_ = 0;
  return out;
}

// Ends the stream: whatever is still expected or undecoded becomes a Skipped entry, and the buffer
// and both counts of outstanding data are cleared. The offset, the code page and the barcode and
// QR settings stay as they are.
std::vector<Operation> Decoder::finish() {
  std::vector<Operation> out;
  if (skip_remaining_ > 0) {
    out.push_back(Skipped{offset_,
                          0,
                          {},
                          fmt::format("the stream ended {} bytes before the end of the command "
                                      "passed over above",
                                      skip_remaining_)});
    skip_remaining_ = 0;
  }
  // The length is what the buffer holds, so skip() cannot ask for more here. If those bytes are
  // the start of an NV image's header, they are reported and the images still expected are not
  // reported separately.
  if (position_ < pending_.size()) {
    skip(pending_.size() - position_, "the stream ended inside this command", out);
  } else if (nv_images_left_ > 0) {
    out.push_back(Skipped{offset_,
                          0,
                          {},
                          fmt::format("the stream ended before {} more NV bit image{}",
                                      nv_images_left_, nv_images_left_ == 1 ? "" : "s")});
  }
  nv_images_left_ = 0;
  pending_.clear();
  position_ = 0;
  return out;
}

// Both counters must move together: position_ is an index into the buffer and goes back to 0 after
// each feed(), while offset_ counts from the start of the stream and is what Skipped entries
// carry.
void Decoder::consume(std::size_t length) {
  position_ += length;
  offset_ += length;
}

// Reports a command of `length` bytes and passes over it, even if most of it has yet to arrive.
// With 100 bytes announced and 30 in the buffer, provided those are enough to show, it consumes 30
// and leaves 70 in skip_remaining_ for the next feed(). On NeedMore nothing is reported or
// consumed, so the caller can simply be run again. `length` must be at least 1.
Decoder::Step Decoder::skip(std::size_t length, std::string reason, std::vector<Operation>& out) {
  const std::size_t available = pending_.size() - position_;
  // The bytes shown are the same however the stream is divided.
  if (available < std::min(length, kShownBytes)) return Step::NeedMore;
  const std::size_t here = std::min(length, available);
  const auto first = pending_.begin() + static_cast<std::ptrdiff_t>(position_);
  // Runs of the same control character (padding with NUL, say) are one entry.
  auto* previous = out.empty() ? nullptr : std::get_if<Skipped>(&out.back());
  // The entry before must have the same reason, end exactly where this one starts and show the
  // same single byte. Three NULs in a row become one entry of length 3 that still shows one byte.
  // As `out` starts empty in each feed(), runs are joined only within one call.
  if (previous != nullptr && reason == kControlReason && previous->reason == reason &&
      previous->offset + previous->length == offset_ && previous->bytes.size() == 1 &&
      previous->bytes[0] == *first) {
    previous->length += length;
  } else {
    out.push_back(
        Skipped{offset_, length,
                std::vector<std::uint8_t>(
                    first, first + static_cast<std::ptrdiff_t>(std::min(here, kShownBytes))),
                std::move(reason)});
  }
  consume(here);
  // If anything is left over, the buffer has been used up, so the loop in feed() stops and the
  // next call takes the remainder off its input.
  skip_remaining_ = length - here;
  return Step::Done;
}

// Built on the first text in a page and kept, since building one takes a conversion for each of
// the 256 bytes.
const std::vector<char32_t>& Decoder::code_page_table() {
  auto found = code_page_tables_.find(code_page_);
  if (found == code_page_tables_.end()) {
    found = code_page_tables_.emplace(code_page_, build_code_page_table(code_page_name(code_page_)))
                .first;
  }
  return found->second;
}

// The length of an NV image with its 4-byte header, which starts `at` bytes after the current
// position and must already be in the buffer. Both sizes are in units of 8 dots: 2 by 3 is 16 by
// 24 dots, so 4 + 2 × 3 × 8 = 52 bytes.
std::size_t Decoder::nv_image_length(std::size_t at) const {
  const auto byte = [&](std::size_t i) -> std::size_t { return pending_[position_ + at + i]; };
  return 4 + (byte(0) + byte(1) * 256) * (byte(2) + byte(3) * 256) * 8;
}

// Decodes or passes over one command at position_, which must be inside the buffer. It either
// consumes bytes and returns Done or changes nothing and returns NeedMore.
Decoder::Step Decoder::decode_one(std::vector<Operation>& out) {
  // Comes before the look at the first byte: between the images of one FS q there is no command
  // byte, and an image's size could look like one.
  if (nv_images_left_ > 0) {
    if (pending_.size() - position_ < 4) return Step::NeedMore;
    const Step step = skip(nv_image_length(0), "NV bit image not stored here", out);
    // Counted only once the image has been reported; after NeedMore the same header is read again.
    if (step == Step::Done) --nv_images_left_;
    return step;
  }
  switch (pending_[position_]) {
    case kEscape:
      return decode_escape(out);
    case kGroup:
      return decode_group(out);
    case kFileSeparator:
      return decode_file_separator(out);
    case kDataLinkEscape:
      return decode_real_time(out);
    case kLineFeed:
      out.push_back(LineFeed{});
      consume(1);
      return Step::Done;
    case kHorizontalTab:
      out.push_back(HorizontalTab{});
      consume(1);
      return Step::Done;
    case kCarriageReturn:
      // Printers set to feed on LF, as receipt printers are, pass over CR.
      consume(1);
      return Step::Done;
    default:
      if (pending_[position_] >= 0x20) return decode_text(out);
      return skip(1, std::string(kControlReason), out);
  }
}

Decoder::Step Decoder::decode_text(std::vector<Operation>& out) {
  const std::vector<char32_t>& table = code_page_table();
  Text text;
  std::size_t length = 0;
  // Takes all bytes up to the next control character as one run, each translated alone through the
  // table, so only single-byte encodings are possible. decode_one has checked the first byte,
  // which means the run is not empty.
  while (position_ + length < pending_.size() && pending_[position_ + length] >= 0x20) {
    text::append_utf8(text.utf8, table[pending_[position_ + length]]);
    ++length;
  }
  out.push_back(std::move(text));
  consume(length);
  return Step::Done;
}

// Passes over a command that states its own length. `header` counts the bytes up to and including
// the length field, which begins at `length_at` and is little-endian. With (5, 3, 2) and the bytes
// 4 and 1 there, the body is 4 + 256 = 260 bytes and the command 265.
Decoder::Step Decoder::skip_with_length(std::size_t header, std::size_t length_at,
                                        std::size_t length_bytes, std::vector<Operation>& out,
                                        std::string reason) {
  if (pending_.size() - position_ < header) return Step::NeedMore;
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < length_bytes; ++i) {
    length |= static_cast<std::uint64_t>(pending_[position_ + length_at + i]) << (8 * i);
  }
  return skip(static_cast<std::size_t>(header + length), std::move(reason), out);
}

Decoder::Step Decoder::decode_escape(std::vector<Operation>& out) {
  const std::size_t available = pending_.size() - position_;
  if (available < 2) return Step::NeedMore;
  const std::uint8_t command = pending_[position_ + 1];
  const auto parameter = [&](std::size_t i) { return pending_[position_ + 2 + i]; };
  switch (command) {
    case '@':
      // The operation tells the receiver to reset, and the lines below reset what the decoder
      // keeps for itself. The stored QR data is not cleared, so a later print command can still
      // use it.
      out.push_back(Initialize{});
      code_page_ = 0;
      barcode_height_ = kDefaultBarcodeHeight;
      barcode_module_width_ = kDefaultModuleWidth;
      barcode_text_position_ = TextPosition::None;
      qr_module_size_ = kDefaultQrModuleSize;
      qr_level_ = QrLevel::L;
      consume(2);
      return Step::Done;
    case '2':
      out.push_back(SetLineSpacing{kDefaultLineSpacing});
      consume(2);
      return Step::Done;
    case 'i':
    case 'm':
      out.push_back(Cut{});
      consume(2);
      return Step::Done;
    case '(':
      return skip_with_length(5, 3, 2, out, "command not drawn here");
    case '*': {
      if (available < 5) return Step::NeedMore;
      const std::uint8_t mode = parameter(0);
      const std::size_t columns = parameter(1) + parameter(2) * 256;
      // Modes 32 and 33 have 24 dots in a column, hence 3 bytes; 0 and 1 have 8 dots, hence one.
      // Mode 33 with 100 columns is 5 + 300 bytes. For another mode no data length is known, and
      // only the 5 header bytes are passed over.
      const std::size_t data = mode == 32 || mode == 33 ? 3 * columns : mode <= 1 ? columns : 0;
      return skip(5 + data, "bit image in columns not drawn here", out);
    }
    case 'D': {
      // Tab positions, ended by NUL; at most 32 of them.
      const std::size_t end = std::min<std::size_t>(available, 2 + 33);
      for (std::size_t i = 2; i < end; ++i) {
        if (pending_[position_ + i] == 0) {
          return skip(i + 1, "tab positions not used here", out);
        }
      }
      // Within 33 bytes a NUL must have come. Until then more input may bring it; after that only
      // ESC D is passed over, and the bytes behind it are decoded as ordinary input.
      if (available < 2 + 33) return Step::NeedMore;
      return skip(2, "tab positions without their end", out);
    }
    case '&': {
      // User-defined characters: ESC & y c1 c2, then for each character x and y * x bytes.
      if (available < 5) return Step::NeedMore;
      const std::size_t rows = parameter(0);
      const int first = parameter(1);
      const int last = parameter(2);
      if (rows > 3 || first > last) {
        return skip(5, "malformed user-defined characters", out);
      }
      std::size_t length = 5;
      // Every character states its own width, so the length is found by walking from one to the
      // next. With 3 rows and a single character 12 columns wide it is 5 + 1 + 36 = 42. Only the
      // width bytes have to be present; skip() deals with what is missing of the last character's
      // data.
      for (int c = first; c <= last; ++c) {
        if (available <= length) return Step::NeedMore;
        const std::size_t columns = pending_[position_ + length];
        length += 1 + rows * columns;
      }
      return skip(length, "user-defined characters not used here", out);
    }
    default:
      break;
  }
  const int fixed = escape_parameters(command);
  if (fixed >= 0) {
    if (available < static_cast<std::size_t>(2 + fixed)) return Step::NeedMore;
    return skip(2 + fixed, "command not drawn here", out);
  }
  // Looked up with 0 for a parameter that has not arrived yet, only to learn whether the command
  // takes one: an unknown command is reported without waiting for a byte it does not have.
  auto outcome = one_parameter_command(command, available >= 3 ? parameter(0) : 0);
  if (!outcome) return skip(2, "unknown command", out);
  if (available < 3) return Step::NeedMore;
  if (auto* passed_over = std::get_if<PassedOver>(&*outcome)) {
    return skip(3, std::move(passed_over->reason), out);
  }
  auto& operation = std::get<Operation>(*outcome);
  // The decoder translates text itself, so it must remember the page as well as report it. This
  // comes before the move, which leaves `operation` unusable.
  if (const auto* page = std::get_if<SelectCodePage>(&operation)) code_page_ = page->page;
  out.push_back(std::move(operation));
  consume(3);
  return Step::Done;
}

Decoder::Step Decoder::decode_group(std::vector<Operation>& out) {
  const std::size_t available = pending_.size() - position_;
  if (available < 2) return Step::NeedMore;
  const std::uint8_t command = pending_[position_ + 1];
  switch (command) {
    case 'V': {
      if (available < 3) return Step::NeedMore;
      const std::uint8_t mode = pending_[position_ + 2];
      std::size_t length = 0;
      // The first group cuts at once. The second has one more byte, the feed before the cut, which
      // must be consumed with the command or it would be printed or taken for a control character;
      // the Cut does not carry it.
      if (mode == 0 || mode == 1 || mode == 48 || mode == 49) {
        length = 3;
      } else if (mode == 65 || mode == 66 || mode == 97 || mode == 98 || mode == 103 ||
                 mode == 104) {
        length = 4;
      } else {
        return skip(3, "unknown form of cut", out);
      }
      if (available < length) return Step::NeedMore;
      out.push_back(Cut{});
      consume(length);
      return Step::Done;
    }
    case 'v': {
      if (available < 3) return Step::NeedMore;
      if (pending_[position_ + 2] != '0') {
        return skip(3, "unknown command", out);
      }
      return decode_raster(out);
    }
    case 'k':
      return decode_barcode(out);
    case '(': {
      if (available < 5) return Step::NeedMore;
      const std::size_t length = pending_[position_ + 3] + pending_[position_ + 4] * 256;
      // Sent on with just the header present, so that decode_two_dimensional can decide from the
      // next byte whether the body is worth waiting for.
      if (pending_[position_ + 2] == 'k') return decode_two_dimensional(length, out);
      return skip_with_length(5, 3, 2, out, "command not drawn here");
    }
    case '8': {
      if (available < 3) return Step::NeedMore;
      if (pending_[position_ + 2] != 'L') {
        return skip(3, "unknown command", out);
      }
      return skip_with_length(7, 3, 4, out, "graphics command not drawn here");
    }
    case '*': {
      if (available < 4) return Step::NeedMore;
      // Both sizes are in units of 8 dots, so 10 by 5 is 80 by 40 dots: 400 bytes of image after
      // the 4 of the header.
      const std::size_t length = 4 + pending_[position_ + 2] * pending_[position_ + 3] * 8;
      return skip(length, "downloaded bit image not used here", out);
    }
    case 'Q': {
      // GS Q 0 m xL xH yL yH, then x dots by y bytes of image.
      if (available < 3) return Step::NeedMore;
      if (pending_[position_ + 2] != '0') return skip(3, "unknown command", out);
      if (available < 8) return Step::NeedMore;
      const std::size_t columns = pending_[position_ + 4] + pending_[position_ + 5] * 256;
      const std::size_t rows = pending_[position_ + 6] + pending_[position_ + 7] * 256;
      return skip(8 + columns * rows, "bit image of variable height not drawn here", out);
    }
    case 'C': {
      // The counter commands: GS C 0 n m, GS C 1 aL aH bL bH n r, GS C 2 nL nH.
      if (available < 3) return Step::NeedMore;
      const std::uint8_t function = pending_[position_ + 2];
      if (function != '0' && function != '1' && function != '2') {
        return skip(3, "unknown command", out);
      }
      const std::size_t length = function == '1' ? 9 : 5;
      if (available < length) return Step::NeedMore;
      return skip(length, "counter command not used here", out);
    }
    default:
      break;
  }
  // These six have an effect here, and must be told apart before the table is asked, as it does
  // not list them and would make them unknown commands.
  const bool one_parameter = command == '!' || command == 'h' || command == 'w' || command == 'H' ||
                             command == 'B' || command == 'r';
  if (!one_parameter) {
    const int fixed = group_parameters(command);
    if (fixed < 0) {
      return skip(2, "unknown command", out);
    }
    if (available < static_cast<std::size_t>(2 + fixed)) return Step::NeedMore;
    return skip(2 + fixed, "command not drawn here", out);
  }
  if (available < 3) return Step::NeedMore;
  const std::uint8_t n = pending_[position_ + 2];
  switch (command) {
    case '!':
      // Each multiplier is 1 to 8, three bits; a value with bit 3 or 7 set is outside the
      // command's range, and printers ignore such a command whole rather than guess a size.
      if ((n & 0x88) != 0) return skip(3, "character size out of range", out);
      // The stored value is one less than the multiplier: 0x21 gives 3 from the upper half and 1
      // from the lower.
      out.push_back(SetCharacterSize{((n >> 4) & 7) + 1, (n & 7) + 1});
      break;
    case 'B':
      out.push_back(SetReverse{(n & 1) != 0});
      break;
    case 'r': {
      const int kind = digit_or_number(n);
      if (kind != 1 && kind != 2) return skip(3, "status request not answered here", out);
      out.push_back(StatusRequest{kind == 1 ? StatusQuery::PaperSensor : StatusQuery::Drawer});
      break;
    }
    case 'h':
      if (n == 0) {
        return skip(3, "invalid barcode height", out);
      }
      // Height, module width and text position produce no operation. They are kept and copied into
      // each barcode that follows, so they act only on barcodes sent after them.
      barcode_height_ = n;
      break;
    case 'w':
      if (n < 1 || n > 6) {
        return skip(3, "invalid barcode module width", out);
      }
      barcode_module_width_ = n;
      break;
    case 'H': {
      const int position = digit_or_number(n);
      if (position > 3) {
        return skip(3, "invalid barcode text position", out);
      }
      barcode_text_position_ = static_cast<TextPosition>(position);
      break;
    }
  }
  consume(3);
  return Step::Done;
}

// Reads GS v 0, whose 8-byte header gives the width in bytes and the height in dots: 48 and 100
// mean 384 by 100 dots in 4800 bytes. Unlike most commands with data, an image is needed whole, so
// it stays in the buffer until its last byte has come.
Decoder::Step Decoder::decode_raster(std::vector<Operation>& out) {
  const std::size_t available = pending_.size() - position_;
  if (available < 8) return Step::NeedMore;
  const auto byte = [&](std::size_t i) { return pending_[position_ + i]; };
  const int mode = digit_or_number(byte(3));
  const std::size_t row_bytes = byte(4) + byte(5) * 256;
  const std::size_t rows = byte(6) + byte(7) * 256;
  const std::size_t data = row_bytes * rows;
  if (mode > 3) {
    return skip(8 + data, "raster image of unknown mode", out);
  }
  // Must be tested before the wait for the data: an image over the limit is reported from its
  // header and then passes by, instead of filling the buffer first.
  if (data > kMaxImageBytes) {
    return skip(8 + data,
                fmt::format("raster image of {}×{} dots is larger than the limit of {} MiB",
                            row_bytes * 8, rows, kMaxImageBytes >> 20),
                out);
  }
  if (available < 8 + data) return Step::NeedMore;
  if (data == 0) {
    return skip(8, "empty raster image", out);
  }
  const auto first = pending_.begin() + static_cast<std::ptrdiff_t>(position_ + 8);
  // The two low bits of the mode double one direction each: mode 1 gives 2 and 1, mode 2 gives 1
  // and 2, mode 3 doubles both. The dots themselves are copied unscaled.
  out.push_back(
      RasterImage{static_cast<int>(row_bytes * 8), static_cast<int>(rows), (mode & 1) != 0 ? 2 : 1,
                  (mode & 2) != 0 ? 2 : 1,
                  std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(data))});
  consume(8 + data);
  return Step::Done;
}

// Reads GS k in its two forms, data ended by NUL for types 0 to 6 and data after a length byte for
// 65 to 73. The whole command is located first, so that a type not drawn or invalid data is still
// passed over to its exact end.
Decoder::Step Decoder::decode_barcode(std::vector<Operation>& out) {
  const std::size_t available = pending_.size() - position_;
  if (available < 3) return Step::NeedMore;
  const std::uint8_t kind = pending_[position_ + 2];
  std::size_t length = 0;
  std::span<const std::uint8_t> data;
  if (kind <= 6) {
    // Data ended by NUL, at most 255 bytes.
    const std::size_t end = std::min<std::size_t>(available, 3 + 256);
    for (std::size_t i = 3; i < end && length == 0; ++i) {
      if (pending_[position_ + i] == 0) length = i + 1;
    }
    // Zero means no NUL was found, since a real length is at least 4. Twelve digits put the NUL at
    // index 15, giving a length of 16 and, without the 3 header bytes and the NUL, 12 bytes of
    // data.
    if (length == 0) {
      if (available < 3 + 256) return Step::NeedMore;
      return skip(3, "barcode data without its end", out);
    }
    data = std::span(pending_).subspan(position_ + 3, length - 4);
  } else if (kind >= 65 && kind <= 73) {
    if (available < 4) return Step::NeedMore;
    length = 4 + pending_[position_ + 3];
    if (available < length) return Step::NeedMore;
    data = std::span(pending_).subspan(position_ + 4, length - 4);
  } else {
    return skip(3, "unknown barcode type", out);
  }
  // Takes the settings as they stand now, so a later GS h, GS w or GS H does not alter this
  // barcode. The symbology is right for EAN-13 and replaced below for CODE128.
  Barcode barcode{Symbology::Ean13,      {}, {}, barcode_height_, barcode_module_width_,
                  barcode_text_position_};
  bool valid = false;
  if (kind == 2 || kind == 67) {
    valid = encode_ean13(data, barcode);
  } else if (kind == 73) {
    barcode.symbology = Symbology::Code128;
    valid = encode_code128(data, barcode);
  } else {
    return skip(length, "barcode type not drawn here", out);
  }
  if (!valid) {
    return skip(length, "invalid barcode data", out);
  }
  out.push_back(std::move(barcode));
  consume(length);
  return Step::Done;
}

// Handles GS ( k, where `body_length` counts from the code type on. A QR code takes several
// commands: size, level and data are stored as they come, and only function 81 produces an
// operation. To store "AB" the body is 5 bytes, the type, the function, one parameter and the
// text, and the command is 10.
Decoder::Step Decoder::decode_two_dimensional(std::size_t body_length,
                                              std::vector<Operation>& out) {
  const std::size_t length = 5 + body_length;
  // Only QR codes (cn 49) are read; the others are passed over without being held.
  if (body_length < 2) {
    return skip(length, "malformed two-dimensional code command", out);
  }
  const std::size_t available = pending_.size() - position_;
  if (available < 6) return Step::NeedMore;
  if (pending_[position_ + 5] != 49) {
    return skip(length, "two-dimensional code not drawn here", out);
  }
  if (available < length) return Step::NeedMore;
  const auto body = std::span(pending_).subspan(position_ + 5, body_length);
  const std::uint8_t function = body[1];
  const std::uint8_t n = body.size() > 2 ? body[2] : 0;
  switch (function) {
    case 65:  // the model: always model 2 here
      break;
    case 67:
      if (body.size() != 3 || n < 1 || n > 16) {
        return skip(length, "invalid QR code module size", out);
      }
      qr_module_size_ = n;
      break;
    case 69:
      if (body.size() != 3 || n < 48 || n > 51) {
        return skip(length, "invalid QR code error correction level", out);
      }
      // The levels arrive as the digits '0' to '3', so 48 becomes 0 and 51 becomes 3; QrLevel must
      // list its values in that order.
      qr_level_ = static_cast<QrLevel>(n - 48);
      break;
    case 80:
      if (body.size() < 3) {
        return skip(length, "malformed QR code data", out);
      }
      // Replaces the earlier data rather than adding to it. A body of exactly 3 bytes stores
      // nothing, and a print after it is reported as one without data.
      qr_data_.assign(body.begin() + 3, body.end());
      break;
    case 81:
      if (qr_data_.empty()) {
        return skip(length, "QR code printed without data", out);
      }
      // The data is copied and kept, so the same code can be printed again, with another size or
      // level if those are changed in between.
      out.push_back(QrCode{qr_data_, qr_module_size_, qr_level_});
      break;
    default:
      return skip(length, "QR code command not used here", out);
  }
  consume(length);
  return Step::Done;
}

Decoder::Step Decoder::decode_file_separator(std::vector<Operation>& out) {
  const std::size_t available = pending_.size() - position_;
  if (available < 2) return Step::NeedMore;
  const std::uint8_t command = pending_[position_ + 1];
  if (command == '(') return skip_with_length(5, 3, 2, out, "command not drawn here");
  if (command == 'q') {
    // NV bit images: FS q n, then n images of xL xH yL yH and their data. The first is passed
    // over with the command; decode_one passes over the others one by one, so that no more than
    // one image's header is ever held.
    if (available < 3) return Step::NeedMore;
    if (pending_[position_ + 2] == 0) return skip(3, "NV bit image definition of no image", out);
    const int images = pending_[position_ + 2];
    if (available < 7) return Step::NeedMore;
    const Step step = skip(3 + nv_image_length(3), "NV bit images not stored here", out);
    // The first image went with the command, so n = 3 leaves 2 for decode_one. Set only on Done,
    // because after NeedMore the whole command is read again.
    if (step == Step::Done) nv_images_left_ = images - 1;
    return step;
  }
  if (command == 'g') {
    // User NV memory: FS g 1 m a1 a2 a3 a4 nL nH d1...dk writes k bytes, FS g 2 (same header)
    // reads them.
    if (available < 3) return Step::NeedMore;
    const std::uint8_t function = pending_[position_ + 2];
    // The length field is the last part of the 10-byte header, at offsets 8 and 9, and counts only
    // the data after it. The read form has the same header but no data, so its length field must
    // not be added.
    if (function == '1') return skip_with_length(10, 8, 2, out, "NV user memory not used here");
    if (function != '2') return skip(3, "unknown command", out);
    if (available < 10) return Step::NeedMore;
    return skip(10, "NV user memory not used here", out);
  }
  const int fixed = file_separator_parameters(command);
  if (fixed < 0) {
    return skip(2, "unknown command", out);
  }
  if (available < static_cast<std::size_t>(2 + fixed)) return Step::NeedMore;
  return skip(2 + fixed, "command not drawn here", out);
}

Decoder::Step Decoder::decode_real_time(std::vector<Operation>& out) {
  // DLE EOT 1 to 4 become status requests; the other real-time requests are passed over.
  const std::size_t available = pending_.size() - position_;
  if (available < 2) return Step::NeedMore;
  const std::uint8_t command = pending_[position_ + 1];
  std::size_t length = 0;
  if (command == 0x04 && available >= 3 && pending_[position_ + 2] >= 1 &&
      pending_[position_ + 2] <= 4) {
    // In the order of the request numbers, so that n - 1 is the index: DLE EOT 4 asks about the
    // roll paper. The condition above keeps n within 1 to 4.
    constexpr StatusQuery kQueries[] = {StatusQuery::Printer, StatusQuery::OfflineCause,
                                        StatusQuery::ErrorCause, StatusQuery::RollPaper};
    out.push_back(StatusRequest{kQueries[pending_[position_ + 2] - 1]});
    consume(3);
    return Step::Done;
  }
  if (command == 0x04 || command == 0x05) {
    if (available < 3) return Step::NeedMore;
    // These two values are followed by one more byte; it is consumed here so that it is not taken
    // for the next command.
    length = pending_[position_ + 2] == 7 || pending_[position_ + 2] == 8 ? 4 : 3;
  } else if (command == 0x14) {
    if (available < 3) return Step::NeedMore;
    const std::uint8_t function = pending_[position_ + 2];
    length = function == 7 ? 4 : function == 8 ? 10 : 5;
  } else {
    // Only the DLE is passed over. The byte after it has not been recognised as part of a request
    // and is decoded on its own.
    return skip(1, std::string(kControlReason), out);
  }
  if (available < length) return Step::NeedMore;
  return skip(length, "real-time command", out);
}

// For a stream that is already complete. The operations of finish() go last, which keeps the
// entries in stream order.
std::vector<Operation> decode(std::span<const std::uint8_t> bytes) {
  Decoder decoder;
  std::vector<Operation> operations = decoder.feed(bytes);
  std::vector<Operation> rest = decoder.finish();
  operations.insert(operations.end(), std::make_move_iterator(rest.begin()),
                    std::make_move_iterator(rest.end()));
  return operations;
}

// Copies nothing: the span points into the storage behind `text`, which must outlive it.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace quelm::virtual_printer
