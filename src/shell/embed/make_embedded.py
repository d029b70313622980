#!/usr/bin/env python3
"""Build-time generator of the shell's embedded files: writes a C++ source that defines
embedded_assets() and embedded_window_icon().

    make_embedded.py OUTPUT.cpp ICON.png [ASSET_PATH FILE]...

The icon, a 32x32 PNG, is stored as uncompressed RGBA rows, top down. Each file is stored as a
4-byte big-endian length followed by a zlib stream, which the shell inflates when a page asks for
it. Only the standard library is used (zlib for both), so the same script serves the Linux build
and the cross build for Windows.
"""

import struct
import sys
import zlib

ICON_SIDE = 32

MIME_TYPES = {
    ".html": "text/html",
    ".js": "text/javascript",
    ".css": "text/css",
    ".json": "application/json",
    ".png": "image/png",
    ".svg": "image/svg+xml",
}


def fail(text):
    sys.exit(f"make_embedded.py: {text}")


def paeth(left, up, up_left):
    estimate = left + up - up_left
    distances = (abs(estimate - left), abs(estimate - up), abs(estimate - up_left))
    return (left, up, up_left)[distances.index(min(distances))]


def unfilter(data, width, channels):
    """Undoes the per-row filters of a non-interlaced 8-bit PNG image."""
    stride = width * channels
    rows, previous, offset = [], bytearray(stride), 0
    while offset < len(data):
        kind, row = data[offset], bytearray(data[offset + 1 : offset + 1 + stride])
        offset += 1 + stride
        if len(row) != stride or kind > 4:
            fail("the icon's image data is damaged")
        for i in range(stride):
            left = row[i - channels] if i >= channels else 0
            up_left = previous[i - channels] if i >= channels else 0
            predictor = (0, left, previous[i], (left + previous[i]) // 2,
                         paeth(left, previous[i], up_left))[kind]
            row[i] = (row[i] + predictor) & 0xFF
        rows.append(row)
        previous = row
    return rows


def icon_pixels(path):
    """The RGBA pixels of an 8-bit RGB or RGBA PNG of 32 by 32 pixels."""
    with open(path, "rb") as file:
        png = file.read()
    if png[:8] != b"\x89PNG\r\n\x1a\n":
        fail(f"{path} is not a PNG image")
    offset, header, data = 8, None, b""
    while offset + 8 <= len(png):
        length, kind = struct.unpack(">I4s", png[offset : offset + 8])
        body = png[offset + 8 : offset + 8 + length]
        offset += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            data += body
        elif kind == b"IEND":
            break
    if header is None:
        fail(f"{path} has no image header")
    width, height, depth, colour, _, _, interlace = header
    if (width, height) != (ICON_SIDE, ICON_SIDE):
        fail(f"{path} is {width}x{height}; the window icon must be {ICON_SIDE}x{ICON_SIDE}")
    if depth != 8 or colour not in (2, 6) or interlace != 0:
        fail(f"{path} must be a non-interlaced 8-bit RGB or RGBA image")
    channels = 4 if colour == 6 else 3
    rows = unfilter(zlib.decompress(data), width, channels)
    if len(rows) != height:
        fail(f"{path} holds {len(rows)} rows, not {height}")
    pixels = bytearray()
    for row in rows:
        for x in range(width):
            pixel = row[x * channels : (x + 1) * channels]
            pixels += pixel if channels == 4 else pixel + b"\xff"
    return bytes(pixels)


def bytes_literal(data):
    lines = [",".join(str(byte) for byte in data[i : i + 24]) for i in range(0, len(data), 24)]
    return ",\n".join(lines) + ","


def mime_type(path):
    for suffix, mime in MIME_TYPES.items():
        if path.endswith(suffix):
            return mime
    return "application/octet-stream"


def main(argv):
    if len(argv) < 3 or len(argv) % 2 != 1:
        fail("usage: OUTPUT.cpp ICON.png [ASSET_PATH FILE]...")
    output, icon = argv[1], argv[2]
    out = [
        "// Generated at build time by make_embedded.py; do not edit.\n",
        '#include "shell/context.hpp"\n\n',
        "namespace quelm::shell {\nnamespace {\n\n",
        f"constexpr std::uint8_t kIcon[] = {{\n{bytes_literal(icon_pixels(icon))}}};\n\n",
    ]
    table = []
    for index in range(3, len(argv), 2):
        asset_path, file_name = argv[index], argv[index + 1]
        try:
            with open(file_name, "rb") as file:
                content = file.read()
        except OSError as error:
            fail(f"cannot read {file_name}: {error.strerror}")
        stored = struct.pack(">I", len(content)) + zlib.compress(content, 9)
        name = f"kAsset{index // 2}"
        out.append(f"constexpr std::uint8_t {name}[] = {{\n{bytes_literal(stored)}}};\n\n")
        table.append(f'    {{R"quelm({asset_path})quelm", "{mime_type(asset_path)}", {name}}},\n')
    out.append("constexpr EmbeddedAsset kAssets[] = {\n" + "".join(table) + "};\n\n")
    out.append("}  // namespace\n\n")
    out.append("std::span<const EmbeddedAsset> embedded_assets() { return kAssets; }\n\n")
    out.append("WindowIconPixels embedded_window_icon() { return WindowIconPixels(kIcon); }\n\n")
    out.append("}  // namespace quelm::shell\n")
    try:
        with open(output, "w", encoding="utf-8") as file:
            file.write("".join(out))
    except OSError as error:
        fail(f"cannot write {output}: {error.strerror}")


if __name__ == "__main__":
    main(sys.argv)
