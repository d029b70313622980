// Build-time generator of the shell's embedded files: writes a C++ source that defines
// embedded_assets() and embedded_window_icon().
//
//   quelm-make-embedded OUTPUT.cpp ICON.png ASSET_PATH FILE [ASSET_PATH FILE]...
//
// The icon is decoded and stored as 32x32 uncompressed RGBA; each file is stored compressed with
// qCompress (a 4-byte big-endian length, then a zlib stream), which the shell inflates when a page
// asks for it.
#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtGui/QImage>
#include <cstdio>
#include <string>

namespace {

std::string bytes_literal(const QByteArray& bytes) {
  std::string text;
  text.reserve(static_cast<std::size_t>(bytes.size()) * 5);
  for (qsizetype i = 0; i < bytes.size(); ++i) {
    text += std::to_string(static_cast<unsigned char>(bytes[i]));
    text += (i % 24 == 23) ? ",\n" : ",";
  }
  return text;
}

std::string mime_type(const std::string& path) {
  const auto ends_with = [&](const char* suffix) { return path.ends_with(suffix); };
  if (ends_with(".html")) return "text/html";
  if (ends_with(".js")) return "text/javascript";
  if (ends_with(".css")) return "text/css";
  if (ends_with(".json")) return "application/json";
  if (ends_with(".png")) return "image/png";
  if (ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

int fail(const std::string& text) {
  std::fprintf(stderr, "quelm-make-embedded: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc % 2 != 1) {
    return fail("usage: OUTPUT.cpp ICON.png [ASSET_PATH FILE]...");
  }
  QImage icon(QString::fromLocal8Bit(argv[2]));
  if (icon.isNull()) return fail(std::string("cannot read the icon ") + argv[2]);
  if (icon.width() != 32 || icon.height() != 32) {
    icon = icon.scaled(32, 32, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
  icon = icon.convertToFormat(QImage::Format_RGBA8888);
  QByteArray pixels;
  for (int y = 0; y < icon.height(); ++y) {
    pixels.append(reinterpret_cast<const char*>(icon.constScanLine(y)), icon.width() * 4);
  }

  std::string out =
      "// Generated at build time by quelm-make-embedded; do not edit.\n"
      "#include \"shell/context.hpp\"\n\n"
      "namespace quelm::shell {\nnamespace {\n\n";
  out += "constexpr std::uint8_t kIcon[] = {\n" + bytes_literal(pixels) + "};\n\n";
  std::string table;
  for (int i = 3; i < argc; i += 2) {
    QFile file(QString::fromLocal8Bit(argv[i + 1]));
    if (!file.open(QIODevice::ReadOnly)) return fail(std::string("cannot read ") + argv[i + 1]);
    const QByteArray compressed = qCompress(file.readAll(), 9);
    const std::string name = "kAsset" + std::to_string(i / 2);
    out += "constexpr std::uint8_t " + name + "[] = {\n" + bytes_literal(compressed) + "};\n\n";
    table += "    {R\"quelm(" + std::string(argv[i]) + ")quelm\", \"" + mime_type(argv[i]) +
             "\", " + name + "},\n";
  }
  out += "constexpr EmbeddedAsset kAssets[] = {\n" + table + "};\n\n}  // namespace\n\n";
  out +=
      "std::span<const EmbeddedAsset> embedded_assets() { return kAssets; }\n\n"
      "WindowIconPixels embedded_window_icon() { return WindowIconPixels(kIcon); }\n\n"
      "}  // namespace quelm::shell\n";

  QFile output(QString::fromLocal8Bit(argv[1]));
  if (!output.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      output.write(out.data(), static_cast<qint64>(out.size())) !=
          static_cast<qint64>(out.size())) {
    return fail(std::string("cannot write ") + argv[1]);
  }
  return 0;
}
