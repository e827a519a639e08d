#!/bin/sh
# Cross-builds the Windows executable build-win/tarvel.exe with the mingw-w64
# toolchain: one static executable with zlib, ISA-L, the icon and the version
# record linked in. Tests and benchmarks are not built for Windows.
# ISA-L (the PNG reader's inflate) has no mingw-w64 package: it is built once
# from Debian's source package (apt-get source libisal, which needs a deb-src
# entry; scripts/deps.sh windows adds one) with its own makefile's mingw
# target, into build-win/isal (a static archive, its headers and a pkg-config
# file). Where the source cannot be had, the build says so and keeps zlib
# (TARVEL_ISAL=OFF: the same bytes out).
#   scripts/build-windows.sh [extra cmake options, e.g. -DTARVEL_WERROR=ON]
# Environment: BUILD (build folder, default build-win).
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh windows
b=${BUILD:-build-win}
root=$PWD/$b/isal
if [ ! -f "$root/lib/libisal.a" ]; then
  mkdir -p $b/isal-src
  (cd $b/isal-src && { ls -d libisal-*/ >/dev/null 2>&1 || apt-get source -qq libisal; }) || true
  src=$(ls -d $b/isal-src/libisal-*/ 2>/dev/null | head -1)
  if [ -n "$src" ]; then
    make -C "$src" -f Makefile.unx arch=mingw AS=nasm lib -j2 >$b/isal-build.log 2>&1
    mkdir -p "$root/lib/pkgconfig" "$root/include/isa-l"
    cp "$src/bin/isa-l.a" "$root/lib/libisal.a"
    cp "$src"/include/*.h "$root/include/isa-l/"
    cp "$src/LICENSE" "$root/LICENSE"
    version=$(basename "$src" | sed 's/^libisal-//')
    cat >"$root/lib/pkgconfig/libisal.pc" <<PC
prefix=$root
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: libisal
Description: ISA-L, built for mingw-w64 from Debian's source package
Version: ${version:-2.30.0}
Libs: -L\${libdir} -lisal
Cflags: -I\${includedir}
PC
  fi
fi
if [ -f "$root/lib/libisal.a" ]; then
  isal="-DTARVEL_ISAL=ON -DTARVEL_MINGW_ROOTS=$root"
else
  echo "build-windows.sh: NOTE no ISA-L source package (a deb-src entry?): the Windows build inflates with zlib" >&2
  isal="-DTARVEL_ISAL=OFF"
fi
PKG_CONFIG_LIBDIR=$root/lib/pkgconfig cmake -S . -B "$b" \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DTARVEL_TESTS=OFF -DTARVEL_BENCH=OFF -DTARVEL_FUZZ=OFF $isal "$@" >/dev/null
scripts/build-tree.sh "$b" tarvel
echo "$b/tarvel.exe: $(wc -c <"$b/tarvel.exe") bytes"
