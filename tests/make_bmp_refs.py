#!/usr/bin/python3
"""Writes the reference images for tests/bmp_test.cpp.

Each good file of the bitmap suite, and each questionable file that the branch
decodes the way Pillow does, is decoded once with Pillow, converted to RGBA and
saved as tests/data/bmp/<set>/<name>.png, so the tests need no Python.

Files that Pillow cannot decode, or decodes wrongly, get no reference of their
own: the test compares them with the reference of a file of the suite that
holds the same picture (see the tables in bmp_test.cpp). Pillow 9.4 misplaces
pixels of RLE4 data and of RLE data with delta codes: g/pal4rle is compared
with g/pal4 (the same picture uncompressed), and the two RLE files with deltas
are decoded with ImageMagick's convert instead.

Run with the system Python, which has PIL:  /usr/bin/python3 tests/make_bmp_refs.py
"""
import os
import subprocess
import sys
import tempfile

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
SUITE = os.path.join(HERE, "..", "..", "shared", "corpus", "bmpsuite")
OUT = os.path.join(HERE, "data", "bmp")

# Questionable files decoded as Pillow decodes them.
Q_AS_DECODED = [
    "pal1p1", "pal8offs", "pal8os2-hs", "pal8os2-sz", "pal8os2sp", "pal8os2v2-40sz",
    "rgb16faketrns", "rgb24largepal", "rgb24lprof", "rgb32-xbgr", "rgb32fakealpha",
    "rgba16-5551", "rgba32-1",
]
# Files whose Pillow decoding is wrong and is not written.
G_PILLOW_WRONG = ["pal4rle"]
# RLE files whose delta codes skip pixels. convert gives skipped pixels palette
# colour 0, which these files use for nothing else (the suite's notes); the
# branch makes them black.
Q_RLE_SKIPS = ["pal4rletrns", "pal8rletrns"]


def save(im, folder, name):
    os.makedirs(os.path.join(OUT, folder), exist_ok=True)
    im.save(os.path.join(OUT, folder, name + ".png"), optimize=True)


def main():
    g = os.path.join(SUITE, "g")
    for f in sorted(os.listdir(g)):
        name, ext = os.path.splitext(f)
        if ext != ".bmp" or name in G_PILLOW_WRONG:
            continue
        try:
            im = Image.open(os.path.join(g, f))
            im.load()
        except OSError as e:
            print("g/%s: Pillow cannot decode it (%s); no reference" % (f, e))
            continue
        save(im.convert("RGBA"), "g", name)
    for name in Q_AS_DECODED:
        save(Image.open(os.path.join(SUITE, "q", name + ".bmp")).convert("RGBA"), "q", name)
    for name in Q_RLE_SKIPS:
        bmp = os.path.join(SUITE, "q", name + ".bmp")
        undefined = tuple(Image.open(bmp).getpalette()[0:3])
        with tempfile.TemporaryDirectory() as tmp:
            png = os.path.join(tmp, "out.png")
            subprocess.run(["convert", bmp, "-depth", "8", "PNG32:" + png], check=True)
            rgba = Image.open(png).convert("RGBA")
            rgba.load()
        px = rgba.load()
        for y in range(rgba.height):
            for x in range(rgba.width):
                if px[x, y][0:3] == undefined:
                    px[x, y] = (0, 0, 0, 255)
        save(rgba, "q", name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
