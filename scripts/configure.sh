#!/bin/sh
# Configures one of the test command's Linux build trees with the options its
# stage builds with; the one place they are written (the Windows tree is
# build-windows.sh's, the fuzzing tree fuzz.sh's):
#   default  build/        Release, warnings as errors, the tests and the benchmarks
#   plain    build-plain/  the same with the vector fast paths compiled out (TARVEL_SIMD=OFF)
#   asan     build-asan/   AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan     build-tsan/   ThreadSanitizer
# A tree configured before keeps its cache and takes these options again.
#   scripts/configure.sh default|plain|asan|tsan
set -eu
cd "$(dirname "$0")/.."
tests="-DTARVEL_WERROR=ON -DTARVEL_TESTS=ON"
case ${1:-} in
  default) cmake -S . -B build -DCMAKE_BUILD_TYPE=Release $tests -DTARVEL_BENCH=ON ;;
  plain) cmake -S . -B build-plain -DCMAKE_BUILD_TYPE=Release $tests -DTARVEL_SIMD=OFF ;;
  asan) cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo $tests -DTARVEL_SANITIZE=ON ;;
  tsan) cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo $tests -DTARVEL_TSAN=ON ;;
  *) echo "usage: scripts/configure.sh default|plain|asan|tsan" >&2; exit 2 ;;
esac >/dev/null
