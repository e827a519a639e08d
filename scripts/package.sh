#!/bin/sh
# Builds the release packages: tarvel-<version>-win64.zip from the Windows
# build (build-win) and the Linux .deb from the Linux build (build), each
# built first if needed (building tarvel also makes the texts the packages
# carry). The packages land in build-pkg/; `tests/package_test.py built
# build-pkg` checks them (lintian, the .deb unpacked and run, the zip's
# listing).
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh package
scripts/build-windows.sh
# A tree the tests configured is used as it is; a new one is made without them.
[ -f build/CMakeCache.txt ] || cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTARVEL_TESTS=OFF >/dev/null
scripts/build-tree.sh build tarvel
mkdir -p build-pkg
rm -f build-pkg/tarvel-*
cpack --config build-win/CPackConfig.cmake -B build-pkg >/dev/null
cpack --config build/CPackConfig.cmake -B build-pkg >/dev/null
rm -rf build-pkg/_CPack_Packages
ls build-pkg
