#!/usr/bin/python3
"""Peer: the conversion done with Pillow and numpy, for every file named.

Each file is decoded to RGB (a stored alpha is dropped), alpha becomes the
largest of red, green and blue, and the RGBA result is saved beside the input
as NAME.png with Pillow's default PNG settings.
"""
import os
import sys

import numpy as np
from PIL import Image


def convert(path):
    with Image.open(path) as im:
        rgb = np.asarray(im.convert("RGB"))
    h, w, _ = rgb.shape
    rgba = np.empty((h, w, 4), dtype=np.uint8)
    rgba[:, :, :3] = rgb
    np.max(rgb, axis=2, out=rgba[:, :, 3])
    Image.fromarray(rgba, "RGBA").save(os.path.splitext(path)[0] + ".png")


def main():
    for path in sys.argv[1:]:
        convert(path)


if __name__ == "__main__":
    main()
