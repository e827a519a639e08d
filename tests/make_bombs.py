#!/usr/bin/python3
"""Makes the bomb files of tests/bomb_test.cpp in tests/data/bombs/.

Each file is a few hundred bytes that claims a picture far larger than its
bytes could describe (or a picture with a side of 0): run-length bitmaps that
end at once, JPEG frames whose Huffman tables let the 1-bits supplied after
the data's end decode every block, PNG headers of huge rows over a short zlib
stream. Written with the standard library only, byte for byte the same on
every run:
    /usr/bin/python3 tests/make_bombs.py [folder]
"""
import os
import struct
import sys
import zlib

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "bombs")


def bmp_rle(width, height, bits, compression, data=b"\x00\x01"):
    """A bitmap with a 40-byte header, no palette, and the given RLE data
    (by default end-of-bitmap at once)."""
    offset = 14 + 40
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, compression,
                       len(data), 2835, 2835, 0, 0)
    head = b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset)
    return head + info + data


def bmp_rgb(width, height):
    """A 24-bit uncompressed bitmap header with one row of pixel data."""
    offset = 14 + 40
    data = b"\x00" * 16
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, 0, 2835, 2835, 0, 0)
    head = b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset)
    return head + info + data


def segment(marker, payload):
    return bytes([0xFF, marker]) + struct.pack(">H", len(payload) + 2) + payload


def jpeg(width, height, components, scan=b""):
    """A baseline frame with every component sampled 1x1 and both Huffman
    tables filling their code space with two 1-bit codes (DC: sizes 0 and 0,
    AC: end-of-block twice), so that the 1-bits after the data's end decode
    as valid codes, one DC and one end-of-block per block."""
    out = b"\xFF\xD8"
    out += segment(0xDB, b"\x00" + bytes([1] * 64))
    sof = struct.pack(">BHHB", 8, height, width, components)
    for i in range(components):
        sof += bytes([i + 1, 0x11, 0])
    out += segment(0xC0, sof)
    counts = bytes([2] + [0] * 15)
    out += segment(0xC4, b"\x00" + counts + b"\x00\x00" + b"\x10" + counts + b"\x00\x00")
    sos = bytes([components])
    for i in range(components):
        sos += bytes([i + 1, 0x00])
    out += segment(0xDA, sos + b"\x00\x3F\x00")
    return out + scan + b"\xFF\xD9"


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def png(width, height, colour_type, raw=b"\x00" * 4096, compression=0, filter_method=0):
    """An 8-bit PNG whose IDAT holds a complete zlib stream of `raw`, which
    is far less than the header's rows would need."""
    ihdr = struct.pack(">IIBBBBB", width, height, 8, colour_type, compression, filter_method, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


FILES = {
    # Run-length bitmaps of 32768 x 32767 that end at once.
    "rle8-32768x32767.bmp": bmp_rle(32768, 32767, 8, 1),
    "rle4-32768x32767.bmp": bmp_rle(32768, 32767, 4, 2),
    # Every row of 32768 x 32767 ended by an end-of-line escape: each row
    # costs two bytes, far fewer than its pixels would need as runs.
    "rle8-rows-32768x32767.bmp": bmp_rle(32768, 32767, 8, 1, b"\x00\x00" * 64 + b"\x00\x01"),
    # Frames without scan bytes: the 1-bits decode every block.
    "grey-65535x16383.jpg": jpeg(65535, 16383, 1),
    "colour-65535x16383.jpg": jpeg(65535, 16383, 3),
    # At the floor of pixels that is never refused (4096 x 4096), and just
    # above it.
    "grey-4096x4096.jpg": jpeg(4096, 4096, 1),
    "grey-4097x4096.jpg": jpeg(4097, 4096, 1),
    # A row of 1073741823 RGBA pixels, and 1073741823 rows of one pixel.
    "png-1073741823x1.png": png(1073741823, 1, 6),
    "png-1x1073741823.png": png(1, 1073741823, 2),
    # Sides of 0: no pixels at all, however long the other side.
    "png-0x2147483647.png": png(0, 2147483647, 2),
    "png-2147483647x0.png": png(2147483647, 0, 6, b""),
    "png-0x0.png": png(0, 0, 6, b""),
    "bmp-0x100.bmp": bmp_rgb(0, 100),
    "bmp-100x0.bmp": bmp_rgb(100, 0),
}


def png_streamed(width, height, colour_type, raw_size):
    """The same as png() for raw_size zero bytes, compressed piece by piece:
    the full-size files of the figures (megabytes, not for the tests)."""
    ihdr = struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)
    z = zlib.compressobj(9)
    piece = b"\x00" * (1 << 24)
    data = b""
    left = raw_size
    while left > 0:
        n = min(left, len(piece))
        data += z.compress(piece[:n])
        left -= n
    data += z.flush()
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", data) +
            chunk(b"IEND", b""))


def main():
    args = sys.argv[1:]
    full = "--full" in args
    args = [a for a in args if a != "--full"]
    out = args[0] if args else OUT
    os.makedirs(out, exist_ok=True)
    files = dict(FILES)
    if full:
        files["png-0x2147483647-full.png"] = png_streamed(0, 2147483647, 2, 2147483647)
        files["png-1073741823x1-full.png"] = png_streamed(1073741823, 1, 6, 4 * 1073741823 + 1)
    for name, data in sorted(files.items()):
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
        print(f"{len(data):5d} {name}")


if __name__ == "__main__":
    main()
