#!/bin/sh
# Peer: the conversion done with ImageMagick, one process per file named.
# The brightness (the largest of R, G, B) of a copy without alpha becomes the
# alpha of the picture; the result is written beside the input as NAME.png.
# CONVERT names the convert program (default: convert on PATH).
set -eu
convert=${CONVERT:-convert}
for f in "$@"; do
  "$convert" "$f" -alpha off \( +clone -grayscale Brightness \) \
    -compose CopyOpacity -composite "PNG32:${f%.*}.png"
done
