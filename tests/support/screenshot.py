"""A PNG of the whole X screen (the test's Xvfb), for people to look at after a run.

Tests never compare its pixels: what a window shows depends on the window manager, fonts and the
drawing of whoever runs there. Needs python3-xlib (Debian's package, for the system python3).
"""

import struct
import zlib
from pathlib import Path


def png_bytes(width, height, rows):
    """A PNG of 8-bit RGB `rows` (each `width` * 3 bytes, top row first)."""

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\0" + row for row in rows)  # filter type 0 for every row
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 6))
            + chunk(b"IEND", b""))


def save_screen(path, display_name=None):
    """Writes the screen of `display_name` (default $DISPLAY) to `path` as a PNG; returns it."""
    from Xlib import X, display  # only where a screenshot is taken

    connection = display.Display(display_name)
    try:
        screen = connection.screen()
        width, height = screen.width_in_pixels, screen.height_in_pixels
        image = screen.root.get_image(0, 0, width, height, X.ZPixmap, 0xFFFFFFFF)
        if screen.root_depth not in (24, 32):
            raise ValueError(f"a screen of depth {screen.root_depth} is not read here")
        data = image.data if isinstance(image.data, bytes) else bytes(image.data)
        stride = len(data) // height
        rows = []
        for y in range(height):
            line = data[y * stride:y * stride + width * 4]
            # ZPixmap at depth 24 on a little-endian server: blue, green, red, padding.
            rgb = bytearray(width * 3)
            rgb[0::3] = line[2::4]
            rgb[1::3] = line[1::4]
            rgb[2::3] = line[0::4]
            rows.append(bytes(rgb))
    finally:
        connection.close()
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(png_bytes(width, height, rows))
    return path
