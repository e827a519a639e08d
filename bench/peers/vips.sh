#!/bin/sh
# Peer: the conversion done with the vips command line, per file named. The
# picture is decoded once into vips' own format, its three colour bands are
# split, bandrank with index 2 (the largest of the three) makes the alpha
# band, and bandjoin puts colour and alpha together, written beside the input
# as NAME.png. The intermediates live in a scratch folder removed at the end.
set -eu
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vipspeer.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
for f in "$@"; do
  vips extract_band "$f" "$tmp/rgb.v" 0 --n 3
  vips extract_band "$tmp/rgb.v" "$tmp/r.v" 0
  vips extract_band "$tmp/rgb.v" "$tmp/g.v" 1
  vips extract_band "$tmp/rgb.v" "$tmp/b.v" 2
  vips bandrank "$tmp/r.v $tmp/g.v $tmp/b.v" "$tmp/a.v" --index 2
  vips bandjoin "$tmp/rgb.v $tmp/a.v" "${f%.*}.png"
done
