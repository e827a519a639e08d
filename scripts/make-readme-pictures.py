#!/usr/bin/python3
"""Rebuilds the README's before/after pictures from the tool's own output.

    scripts/make-readme-pictures.py [path/to/tarvel]     (default build/tarvel)

Converts a copy of examples/glow.png with the built tool, checks the result
against alpha = max(R, G, B) worked out here from the sample itself, and writes
  examples/glow.expected.png  the tool's output pixels (RGBA), which the docs
                              test compares a fresh conversion with
  docs/before.png             the sample on its black background
  docs/after.png              the tool's output laid over a checkerboard
Both pictures are shown at twice the sample's size, pixel for pixel.
"""
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
SCALE = 2
SQUARE = 8  # checkerboard square, in output pixels
LIGHT, DARK = 204, 153


def converted(tool, sample):
    with tempfile.TemporaryDirectory() as tmp:
        shutil.copy(sample, os.path.join(tmp, "glow.png"))
        run = subprocess.run([os.path.abspath(tool), "glow.png"], cwd=tmp,
                             stdin=subprocess.DEVNULL, capture_output=True)
        if run.returncode != 0:
            sys.exit("tarvel failed on the sample:\n" + run.stdout.decode("gbk", "replace"))
        with Image.open(os.path.join(tmp, "glow.png")) as out:
            if out.mode != "RGBA":
                sys.exit("tarvel wrote mode %s, not RGBA" % out.mode)
            return np.array(out)


def main():
    tool = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "tarvel")
    sample = os.path.join(ROOT, "examples", "glow.png")
    rgb = np.array(Image.open(sample).convert("RGB"))
    want = np.dstack([rgb, rgb.max(axis=2)])
    rgba = converted(tool, sample)
    if rgba.shape != want.shape or not np.array_equal(rgba, want):
        sys.exit("tarvel's output differs from alpha = max(R, G, B) of the sample")

    Image.fromarray(rgba, "RGBA").save(os.path.join(ROOT, "examples", "glow.expected.png"),
                                       optimize=True)

    big = rgba.repeat(SCALE, axis=0).repeat(SCALE, axis=1).astype(np.uint32)
    h, w = big.shape[:2]
    ys, xs = np.mgrid[0:h, 0:w]
    board = np.where(((ys // SQUARE) + (xs // SQUARE)) % 2 == 0, LIGHT, DARK).astype(np.uint32)
    alpha = big[:, :, 3:4]
    over = (big[:, :, :3] * alpha + board[:, :, None] * (255 - alpha) + 127) // 255

    docs = os.path.join(ROOT, "docs")
    os.makedirs(docs, exist_ok=True)
    Image.fromarray(rgb.repeat(SCALE, axis=0).repeat(SCALE, axis=1), "RGB").save(
        os.path.join(docs, "before.png"), optimize=True)
    Image.fromarray(over.astype(np.uint8), "RGB").save(os.path.join(docs, "after.png"),
                                                       optimize=True)


if __name__ == "__main__":
    main()
