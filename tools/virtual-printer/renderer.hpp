#pragma once

// Draws the operations of one receipt on thermal paper: 203 dots per inch, the printer's Font A
// (12 by 24 dots a character) from a monospaced TrueType font.

#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "escpos_decoder.hpp"
#include "notes.hpp"
#include "platform/result.hpp"
#include "png.hpp"

namespace quelm::virtual_printer {

enum class PaperWidth { Mm58, Mm80 };

// The dots the print head reaches: 384 on 58 mm paper, 576 on 80 mm.
int printable_dots(PaperWidth paper);

inline constexpr int kCharacterWidth = 12;
inline constexpr int kCharacterHeight = 24;
// Receipts stop growing here (about 3.75 m of paper); what comes after is not drawn.
inline constexpr int kMaxReceiptDots = 30000;

// What a printer keeps from one receipt to the next, until ESC @ or until it is switched off.
struct PrintSettings {
  Font font = Font::A;
  bool bold = false;
  bool reverse = false;
  int underline = 0;  // dots
  int character_width = 1;
  int character_height = 1;
  Alignment alignment = Alignment::Left;
  int line_spacing = kDefaultLineSpacing;
  bool operator==(const PrintSettings&) const = default;
};

struct RenderedReceipt {
  GrayImage image;
  // What the operations asked for that could not be drawn (too wide, too long, ...).
  Notes notes;
  // The settings in force at the end, for the next receipt of the stream.
  PrintSettings settings;
};

// Owns the fonts. One receipt at a time; not for use by several threads at once.
class Renderer final {
 public:
  // Loads DejaVuSansMono.ttf and DejaVuSansMono-Bold.ttf from `font_folder`.
  static Result<Renderer> open(const std::filesystem::path& font_folder);

  Renderer(Renderer&&) noexcept;
  Renderer& operator=(Renderer&&) noexcept;
  ~Renderer();

  // Draws one receipt, starting with `settings` in force.
  RenderedReceipt render(std::span<const Operation> operations, PaperWidth paper,
                         const PrintSettings& settings = {});

  // How many QR codes have been encoded so far. A job that prints the stored code again and again
  // is encoded once; the number shows it.
  std::size_t qr_encodings() const;

  struct Fonts;

 private:
  explicit Renderer(std::unique_ptr<Fonts> fonts);
  std::unique_ptr<Fonts> fonts_;
};

// The settings in force after `operations`, starting from `settings`, without drawing anything:
// for a part of a job that prints nothing.
PrintSettings settings_after(std::span<const Operation> operations, PrintSettings settings);

// True when the operations print something (text, an image or a code), not only settings.
bool prints_anything(std::span<const Operation> operations);

}  // namespace quelm::virtual_printer
