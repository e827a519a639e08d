#!/usr/bin/python3
"""Draws the application icon, a small warm glow on black, and writes it as
resources/tarvel.ico: one icon with two 16 x 16 images, a 256-colour one
(8 bits per pixel, a black-to-glow palette) and a 32-bit one. With --png it
writes the same drawing as the Linux desktop's icons instead, one opaque RGB
PNG per size of the hicolor theme, packaging/desktop/icons/tarvel-<size>.png;
the 16 x 16 one has the .ico's 32-bit pixels, the larger ones sample the
same glow more finely. The .ico and PNG bytes are put together here, so the
icons can be rebuilt with nothing but Python.

    /usr/bin/python3 resources/make_icon.py [output.ico]
    /usr/bin/python3 resources/make_icon.py --png [folder]
"""
import math
import os
import struct
import sys
import zlib

SIZE = 16
# The sizes of the desktop's icons, in pixels (each in the hicolor theme's
# folder of that size).
PNG_SIZES = (16, 32, 48, 64, 128, 256)


def glow_level(x, y, size=SIZE):
    """Brightness 0..255 of a soft round glow with a bright core, at the
    pixel (x, y) of a size x size picture."""
    cx = cy = (size - 1) / 2.0
    d = math.hypot(x - cx, y - cy) / (size / 2.0)
    level = math.exp(-d * d * 4.0) + 0.35 * max(0.0, 1.0 - d) ** 3
    return max(0, min(255, round(255 * min(level, 1.0))))


def glow_colour(level):
    """The colour of a glow level: black through orange and yellow to white."""
    t = level / 255.0
    r = min(1.0, t * 1.6)
    g = min(1.0, max(0.0, t * 1.6 - 0.45))
    b = min(1.0, max(0.0, t * 2.0 - 1.4))
    return tuple(round(255 * c) for c in (r, g, b))


def mask_rows():
    """AND mask, all zero (every pixel shown), rows padded to 4 bytes."""
    return bytes(4 * SIZE)


def bitmap_header(bits):
    # The height counts the colour rows and the mask rows together.
    return struct.pack('<IiiHHIIiiII', 40, SIZE, 2 * SIZE, 1, bits, 0, 0, 0, 0,
                       256 if bits == 8 else 0, 0)


def image_8bit():
    palette = b''.join(bytes((b, g, r, 0)) for r, g, b in
                       (glow_colour(i) for i in range(256)))
    rows = bytearray()
    for y in reversed(range(SIZE)):  # bottom row first
        rows += bytes(glow_level(x, y) for x in range(SIZE))
    return bitmap_header(8) + palette + bytes(rows) + mask_rows()


def image_32bit():
    rows = bytearray()
    for y in reversed(range(SIZE)):
        for x in range(SIZE):
            r, g, b = glow_colour(glow_level(x, y))
            rows += bytes((b, g, r, 255))
    return bitmap_header(32) + bytes(rows) + mask_rows()


def icon_file(images):
    """images: list of (bits per pixel, image bytes)."""
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for bits, data in images:
        colours = 0  # 0 stands for 256 or more
        out += struct.pack('<BBBBHHII', SIZE, SIZE, colours, 0, 1, bits,
                           len(data), offset)
        offset += len(data)
    return out + b''.join(data for _, data in images)


def png_file(size):
    """The drawing at size x size as an 8-bit RGB PNG."""
    def chunk(kind, data):
        return (struct.pack('>I', len(data)) + kind + data
                + struct.pack('>I', zlib.crc32(kind + data)))
    rows = bytearray()
    for y in range(size):
        rows.append(0)  # filter: none
        for x in range(size):
            rows += bytes(glow_colour(glow_level(x, y, size)))
    header = struct.pack('>IIBBBBB', size, size, 8, 2, 0, 0, 0)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header)
            + chunk(b'IDAT', zlib.compress(bytes(rows), 9)) + chunk(b'IEND', b''))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    if sys.argv[1:2] == ['--png']:
        folder = (sys.argv[2] if len(sys.argv) > 2
                  else os.path.join(here, '..', 'packaging', 'desktop', 'icons'))
        os.makedirs(folder, exist_ok=True)
        for size in PNG_SIZES:
            with open(os.path.join(folder, 'tarvel-%d.png' % size), 'wb') as f:
                f.write(png_file(size))
        return
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, 'tarvel.ico')
    with open(path, 'wb') as f:
        f.write(icon_file([(8, image_8bit()), (32, image_32bit())]))


if __name__ == '__main__':
    main()
