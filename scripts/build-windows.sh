#!/bin/sh
# Cross-builds the Windows executable build-win/tarvel.exe with the mingw-w64
# toolchain: one static executable with zlib, the icon and the version
# record linked in. Tests and benchmarks are not built for Windows.
#   scripts/build-windows.sh [extra cmake options, e.g. -DTARVEL_WERROR=ON]
# Environment: BUILD (build folder, default build-win).
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh windows
b=${BUILD:-build-win}
cmake -S . -B "$b" \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DTARVEL_TESTS=OFF -DTARVEL_BENCH=OFF -DTARVEL_FUZZ=OFF "$@" >/dev/null
scripts/build-tree.sh "$b" tarvel
echo "$b/tarvel.exe: $(wc -c <"$b/tarvel.exe") bytes"
