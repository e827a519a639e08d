#!/usr/bin/python3
"""Draws the bundled sample: a few soft glows and sparks on black (examples/glow.png)."""
import math
import os
from PIL import Image

W, H = 128, 96
img = Image.new("RGB", (W, H))
px = img.load()
glows = [(40, 44, 22, (255, 140, 30)), (88, 52, 16, (60, 160, 255)), (70, 24, 8, (255, 255, 180))]
for y in range(H):
    for x in range(W):
        r = g = b = 0.0
        for cx, cy, radius, (cr, cg, cb) in glows:
            d = math.hypot(x - cx, y - cy) / radius
            k = math.exp(-d * d * 2.0)
            r += cr * k
            g += cg * k
            b += cb * k
        px[x, y] = (min(255, int(r)), min(255, int(g)), min(255, int(b)))
out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "glow.png")
img.save(out)
