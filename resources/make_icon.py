#!/usr/bin/python3
"""Draws the application icon, a small warm glow on black, and writes it as
resources/tarvel.ico: one icon with two 16 x 16 images, a 256-colour one
(8 bits per pixel, a black-to-glow palette) and a 32-bit one. The .ico bytes
are put together here, so the icon can be rebuilt with nothing but Python.

    /usr/bin/python3 resources/make_icon.py [output.ico]
"""
import math
import os
import struct
import sys

SIZE = 16


def glow_level(x, y):
    """Brightness 0..255 of a soft round glow with a bright core."""
    cx = cy = (SIZE - 1) / 2.0
    d = math.hypot(x - cx, y - cy) / (SIZE / 2.0)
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


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, 'tarvel.ico')
    with open(path, 'wb') as f:
        f.write(icon_file([(8, image_8bit()), (32, image_32bit())]))


if __name__ == '__main__':
    main()
