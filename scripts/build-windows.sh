#!/bin/sh
# Cross-builds the Windows executable build-win/tarvel.exe with the mingw-w64
# toolchain: one static executable with zlib, the icon and the version record
# linked in. Tests and benchmarks are not built for Windows.
#   scripts/build-windows.sh [extra cmake options, e.g. -DTARVEL_WERROR=ON]
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh windows
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DTARVEL_TESTS=OFF -DTARVEL_BENCH=OFF -DTARVEL_FUZZ=OFF "$@" >/dev/null
scripts/build-tree.sh build-win tarvel
echo "build-win/tarvel.exe: $(wc -c <build-win/tarvel.exe) bytes"
