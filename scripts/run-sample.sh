#!/bin/sh
# Builds tarvel and converts a copy of the bundled sample in build/sample/.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh build
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTARVEL_TESTS=OFF >/dev/null
scripts/build-tree.sh build tarvel
rm -rf build/sample && mkdir -p build/sample
cp examples/glow.png build/sample/
build/tarvel build/sample/glow.png
