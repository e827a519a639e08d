#!/usr/bin/python3
"""Makes every JPEG fixture in tests/data/jpeg (the one generator; see
tests/data/README.md for where each file comes from).

Two deterministic source pictures (a smooth, photo-like one and hard-edged
coloured shapes on black) are written as PPM/PGM and encoded with cjpeg at quality 90
with the integer DCT, at every luminance sampling the decoder takes, in
greyscale, with restart intervals and at odd sizes. A third, a 33 x 17 colour
gradient with a checker of blue, gives the three files the marker, fault and
process tests read (colour-2x2, colour-optimized, grey-optimized), encoded
with cjpeg's own defaults besides the options named. Run from anywhere:
    /usr/bin/python3 tests/make_jpeg_fixtures.py
"""
import math
import os
import random
import subprocess
import tempfile

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "jpeg")


def smooth(w, h, seed=1):
    rng = random.Random(seed)
    px = []
    for y in range(h):
        for x in range(w):
            u, v = x / max(w, 1), y / max(h, 1)
            r = 128 + 90 * math.sin(3.1 * u + 1.3 * v) + rng.uniform(-6, 6)
            g = 110 + 80 * math.cos(2.3 * v - 1.7 * u) + 30 * math.sin(9 * u * v) + rng.uniform(-6, 6)
            b = 140 + 70 * math.sin(4.2 * v + 0.5) * math.cos(2.0 * u) + rng.uniform(-6, 6)
            px.append(tuple(max(0, min(255, int(round(c)))) for c in (r, g, b)))
    return px


def edges(w, h):
    """Hard-edged shapes on black, the tool's usual subject: a saturated
    disc, coloured bars and a white diagonal line."""
    px = []
    for y in range(h):
        for x in range(w):
            c = (0, 0, 0)
            if (x - w * 0.6) ** 2 + (y - h * 0.55) ** 2 < (min(w, h) * 0.3) ** 2:
                c = (255, 40, 200)
            elif 4 <= y < h // 3 and x % 24 < 16:
                c = [(255, 90, 0), (40, 255, 60), (60, 120, 255)][(x // 24) % 3]
            elif abs(x - 2 * (y - h // 3)) < 2:
                c = (255, 255, 255)
            px.append(c)
    return px


def gradient(w, h):
    """A colour gradient across and down with a 4 x 4 checker of blue."""
    px = []
    for y in range(h):
        for x in range(w):
            b = 255 if (x // 4 + y // 4) % 2 else 40
            px.append(((x * 255) // (w - 1), (y * 255) // (h - 1), b))
    return px


def write_pnm(path, w, h, px, grey=False):
    with open(path, "wb") as f:
        f.write(b"P%d\n%d %d\n255\n" % (5 if grey else 6, w, h))
        for r, g, b in px:
            if grey:
                f.write(bytes([(299 * r + 587 * g + 114 * b + 500) // 1000]))
            else:
                f.write(bytes([r, g, b]))


def cjpeg(name, w, h, px, options):
    """cjpeg with exactly these options, from a PPM of the picture."""
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "src.ppm")
        write_pnm(src, w, h, px)
        out = os.path.join(OUT, name + ".jpg")
        subprocess.run(["cjpeg", *options, "-outfile", out, src], check=True)


def encode(name, w, h, px, *options, grey=False):
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "src.pnm")
        write_pnm(src, w, h, px, grey)
        out = os.path.join(OUT, name + ".jpg")
        subprocess.run(["cjpeg", "-quality", "90", "-dct", "int", "-optimize", *options,
                        "-outfile", out, src], check=True)


def main():
    os.makedirs(OUT, exist_ok=True)
    w, h = 61, 45
    pictures = {"smooth": smooth(w, h), "edges": edges(w, h)}
    for pname, px in pictures.items():
        for s in ["1x1", "2x1", "1x2", "2x2", "4x1", "4x2"]:
            encode("%s_%s" % (pname, s), w, h, px, "-sample", s + ",1x1,1x1")
        encode(pname + "_grey", w, h, px, grey=True)
    encode("smooth_2x2_restart1", w, h, pictures["smooth"], "-sample", "2x2,1x1,1x1", "-restart", "1")
    encode("smooth_2x2_restart3B", w, h, pictures["smooth"], "-sample", "2x2,1x1,1x1", "-restart", "3B")
    encode("smooth_grey_restart3B", w, h, pictures["smooth"], "-restart", "3B", grey=True)
    for sw, sh in [(1, 1), (13, 11), (33, 17), (7, 300)]:
        px = smooth(sw, sh, seed=sw * 1000 + sh)
        sampling = "1x1" if sw == 1 else "2x2"
        encode("size_%dx%d_%s" % (sw, sh, sampling), sw, sh, px, "-sample", sampling + ",1x1,1x1")
        encode("size_%dx%d_grey" % (sw, sh), sw, sh, px, grey=True)
    g = gradient(33, 17)
    cjpeg("colour-2x2", 33, 17, g, ["-quality", "85", "-sample", "2x2,1x1,1x1"])
    cjpeg("colour-optimized", 33, 17, g,
          ["-quality", "60", "-optimize", "-sample", "1x1,1x1,1x1", "-restart", "2B"])
    cjpeg("grey-optimized", 33, 17, g, ["-quality", "90", "-optimize", "-grayscale"])


if __name__ == "__main__":
    main()
