#!/usr/bin/python3
"""Makes the benchmark inputs in bench/data (or the folder given as argument).

Every picture comes from a fixed seed, so two runs give the same pixels:
  photo.jpg     4000 x 3000 photo-like picture, 4:2:0, quality 90, baseline
  glow444.jpg   1920 x 1080 glows and sparks on black, 4:4:4, quality 95
  glow.png      1920 x 1080 RGB glows on black
  texture.png   2048 x 2048 RGBA texture
  glow.bmp      1920 x 1080 24-bit bitmap of glows
  sprites/      500 RGBA sprites of 64 x 64
  atlas.png     8192 x 8192 RGBA texture atlas: 32 x 32 cells of 256 x 256 glows
  frames/       120 frames of 1024 x 1024 RGB glows (the many-file rows)
The JPEG files are made by cjpeg from a PPM so their form is known exactly.
Files that already exist are left alone; delete the folder to remake them.
"""
import os
import subprocess
import sys

import numpy as np
from PIL import Image


def smooth_noise(rng, h, w, cell):
    """Bilinearly enlarged random grid: a smooth field in 0..1."""
    gh, gw = h // cell + 2, w // cell + 2
    grid = rng.random((gh, gw), dtype=np.float32)
    y = np.arange(h, dtype=np.float32) / cell
    x = np.arange(w, dtype=np.float32) / cell
    y0 = y.astype(np.int32)
    x0 = x.astype(np.int32)
    fy = (y - y0)[:, None]
    fx = (x - x0)[None, :]
    a = grid[y0][:, x0]
    b = grid[y0][:, x0 + 1]
    c = grid[y0 + 1][:, x0]
    d = grid[y0 + 1][:, x0 + 1]
    return (a * (1 - fx) + b * fx) * (1 - fy) + (c * (1 - fx) + d * fx) * fy


def photo(seed, h, w):
    """Sky-like gradients, hills of texture and a few hard-edged shapes."""
    rng = np.random.default_rng(seed)
    img = np.empty((h, w, 3), dtype=np.float32)
    yy = np.linspace(0.0, 1.0, h, dtype=np.float32)[:, None]
    base = [smooth_noise(rng, h, w, 600) for _ in range(3)]
    detail = smooth_noise(rng, h, w, 24) + 0.5 * smooth_noise(rng, h, w, 6)
    for ch, tint in enumerate((0.55, 0.7, 0.95)):
        img[:, :, ch] = 255.0 * (tint * (1.0 - yy) * 0.8 + 0.35 * base[ch])
    ground = yy > 0.55 + 0.1 * smooth_noise(rng, 1, w, 300)
    for ch, tint in enumerate((0.45, 0.6, 0.25)):
        img[:, :, ch] = np.where(ground, 255.0 * tint * (0.4 + 0.5 * detail), img[:, :, ch])
    for _ in range(40):
        y0, x0 = int(rng.integers(0, h - 200)), int(rng.integers(0, w - 200))
        sh, sw = int(rng.integers(20, 200)), int(rng.integers(20, 200))
        img[y0:y0 + sh, x0:x0 + sw] = rng.integers(0, 256, 3)
    img += rng.normal(0.0, 4.0, (h, w, 1)).astype(np.float32)
    return np.clip(img, 0, 255).astype(np.uint8)


def glows(seed, h, w, count=24, sparks=400):
    """Soft coloured glows and small bright sparks on black."""
    rng = np.random.default_rng(seed)
    img = np.zeros((h, w, 3), dtype=np.float32)
    for _ in range(count):
        cy, cx = rng.random() * h, rng.random() * w
        r = 20.0 + rng.random() * 160.0
        colour = rng.random(3).astype(np.float32) * 255.0
        y0, y1 = max(0, int(cy - 3 * r)), min(h, int(cy + 3 * r) + 1)
        x0, x1 = max(0, int(cx - 3 * r)), min(w, int(cx + 3 * r) + 1)
        if y0 >= y1 or x0 >= x1:
            continue
        dy = (np.arange(y0, y1, dtype=np.float32) - cy)[:, None]
        dx = (np.arange(x0, x1, dtype=np.float32) - cx)[None, :]
        g = np.exp(-(dy * dy + dx * dx) / (2.0 * r * r))
        img[y0:y1, x0:x1] += g[:, :, None] * colour
    for _ in range(sparks):
        cy, cx = int(rng.integers(4, h - 4)), int(rng.integers(4, w - 4))
        colour = (0.6 + 0.4 * rng.random(3)).astype(np.float32) * 255.0
        size = 1.0 + rng.random() * 2.0
        d = np.arange(-4, 5, dtype=np.float32)
        g = np.exp(-(d[:, None] ** 2 + d[None, :] ** 2) / (2.0 * size * size))
        img[cy - 4:cy + 5, cx - 4:cx + 5] += g[:, :, None] * colour
    return np.clip(img, 0, 255).astype(np.uint8)


def texture(seed, n):
    """A tiled stone-like RGBA texture whose alpha varies smoothly."""
    rng = np.random.default_rng(seed)
    field = smooth_noise(rng, n, n, 64) * 0.6 + smooth_noise(rng, n, n, 8) * 0.4
    yy, xx = np.mgrid[0:n, 0:n].astype(np.float32)
    bricks = ((yy // 128 + xx // 256) % 2).astype(np.float32)
    rgba = np.empty((n, n, 4), dtype=np.float32)
    rgba[:, :, 0] = 255.0 * field * (0.7 + 0.3 * bricks)
    rgba[:, :, 1] = 200.0 * field
    rgba[:, :, 2] = 160.0 * field * (1.0 - 0.3 * bricks)
    rgba[:, :, 3] = 255.0 * smooth_noise(rng, n, n, 256)
    rgba[:, :, :3] += rng.normal(0.0, 3.0, (n, n, 1)).astype(np.float32)
    return np.clip(rgba, 0, 255).astype(np.uint8)


def sprite(rng, n=64):
    """One particle: a glow with a hot core, RGBA with a soft edge."""
    d = np.arange(n, dtype=np.float32) - (n - 1) / 2.0 + (rng.random(2) - 0.5)[:, None] * 8.0
    r2 = d[0][:, None] ** 2 + d[1][None, :] ** 2
    r = 6.0 + rng.random() * 12.0
    g = np.exp(-r2 / (2.0 * r * r))
    colour = rng.random(3).astype(np.float32) * 255.0
    rgba = np.empty((n, n, 4), dtype=np.float32)
    rgba[:, :, :3] = g[:, :, None] * colour + 255.0 * g[:, :, None] ** 6
    rgba[:, :, 3] = 255.0 * np.sqrt(g)
    return np.clip(rgba, 0, 255).astype(np.uint8)


def atlas(seed, n=8192, cell=256):
    """A texture atlas: a grid of glow sprites, each with its own colour, size
    and sparks, on transparent black; made a row of cells at a time."""
    rng = np.random.default_rng(seed)
    out = np.zeros((n, n, 4), dtype=np.uint8)
    d = np.arange(cell, dtype=np.float32) - (cell - 1) / 2.0
    for cy in range(n // cell):
        for cx in range(n // cell):
            off = (rng.random(2) - 0.5) * cell * 0.3
            r2 = (d[:, None] - off[0]) ** 2 + (d[None, :] - off[1]) ** 2
            r = cell * (0.06 + rng.random() * 0.18)
            g = np.exp(-r2 / (2.0 * r * r))
            colour = rng.random(3).astype(np.float32) * 255.0
            rgba = np.empty((cell, cell, 4), dtype=np.float32)
            rgba[:, :, :3] = g[:, :, None] * colour + 255.0 * g[:, :, None] ** 8
            rgba[:, :, 3] = 255.0 * np.sqrt(g)
            for _ in range(int(rng.integers(0, 12))):
                sy, sx = (int(v) for v in rng.integers(4, cell - 4, 2))
                size = 1.0 + rng.random() * 2.0
                k = np.arange(-4, 5, dtype=np.float32)
                s = np.exp(-(k[:, None] ** 2 + k[None, :] ** 2) / (2.0 * size * size))
                rgba[sy - 4:sy + 5, sx - 4:sx + 5, :] += s[:, :, None] * 255.0
            tile = np.clip(rgba, 0, 255).astype(np.uint8)
            out[cy * cell:(cy + 1) * cell, cx * cell:(cx + 1) * cell] = tile
    return out


def cjpeg(pixels, path, quality, sample):
    ppm = path + ".ppm"
    Image.fromarray(pixels, "RGB").save(ppm)
    subprocess.run(["cjpeg", "-quality", str(quality), "-sample", sample, "-baseline",
                    "-outfile", path, ppm], check=True)
    os.remove(ppm)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "data")
    os.makedirs(out, exist_ok=True)

    def need(name):
        return not os.path.exists(os.path.join(out, name))

    if need("photo.jpg"):
        cjpeg(photo(1, 3000, 4000), os.path.join(out, "photo.jpg"), 90, "2x2")
    if need("glow444.jpg"):
        cjpeg(glows(2, 1080, 1920), os.path.join(out, "glow444.jpg"), 95, "1x1")
    if need("glow.png"):
        Image.fromarray(glows(3, 1080, 1920), "RGB").save(os.path.join(out, "glow.png"))
    if need("texture.png"):
        Image.fromarray(texture(4, 2048), "RGBA").save(os.path.join(out, "texture.png"))
    if need("glow.bmp"):
        Image.fromarray(glows(5, 1080, 1920), "RGB").save(os.path.join(out, "glow.bmp"))
    if need("sprites"):
        tmp = os.path.join(out, "sprites.tmp")
        os.makedirs(tmp, exist_ok=True)
        rng = np.random.default_rng(6)
        for i in range(500):
            Image.fromarray(sprite(rng), "RGBA").save(os.path.join(tmp, "s%03d.png" % i))
        os.rename(tmp, os.path.join(out, "sprites"))
    if need("atlas.png"):
        Image.fromarray(atlas(7), "RGBA").save(os.path.join(out, "atlas.png"))
    if need("frames"):
        # A flame's frames: glows of their own on black, RGB.
        tmp = os.path.join(out, "frames.tmp")
        os.makedirs(tmp, exist_ok=True)
        for i in range(120):
            Image.fromarray(glows(100 + i, 1024, 1024), "RGB").save(
                os.path.join(tmp, "f%03d.png" % i))
        os.rename(tmp, os.path.join(out, "frames"))


if __name__ == "__main__":
    main()
