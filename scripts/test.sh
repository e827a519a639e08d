#!/bin/sh
# Builds and runs every test: the unit and process tests (warnings as errors),
# the unit tests again with the vector fast paths compiled out, then the same
# suite under AddressSanitizer and UndefinedBehaviorSanitizer, then the PNG
# writer's tests under ThreadSanitizer. Further stages (the Windows build under
# Wine, the release packages checked, fuzz smoke runs) follow.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh test
jobs=2

echo "== layering"
scripts/check-includes.sh

echo "== unit and process tests"
# Every label: unit, unit-corpus, process, process-corpus and package
# (tests/CMakeLists.txt).
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTARVEL_WERROR=ON -DTARVEL_TESTS=ON -DTARVEL_BENCH=ON >/dev/null
cmake --build build -j$jobs
ctest --test-dir build --no-tests=error --output-on-failure -j$jobs

echo "== unit tests on the plain twins only (TARVEL_SIMD=OFF)"
# The fast paths compiled out: the same unit tests, the golden table among
# them, must hold on the plain twins alone. The process tests (both process
# labels) run the tool and are left to build/.
cmake -S . -B build-plain -DCMAKE_BUILD_TYPE=Release -DTARVEL_WERROR=ON -DTARVEL_TESTS=ON -DTARVEL_SIMD=OFF >/dev/null
cmake --build build-plain -j$jobs --target tarvel_tests
ctest --test-dir build-plain --no-tests=error --output-on-failure -j$jobs -L unit

echo "== sanitizer build"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEL_WERROR=ON -DTARVEL_TESTS=ON -DTARVEL_SANITIZE=ON >/dev/null
cmake --build build-asan -j$jobs
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --no-tests=error --output-on-failure -j$jobs

echo "== thread sanitizer: the PNG writer's pipeline, the save written ahead of the read, and the threads under it"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEL_WERROR=ON -DTARVEL_TESTS=ON -DTARVEL_TSAN=ON >/dev/null
cmake --build build-tsan -j$jobs --target tarvel_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  build-tsan/tests/tarvel_tests --gtest_filter='PngSegments.*:PngWriter.*:PngWriteAheadTest.*:PngReadStages.*:ConvertOverlap.*:JpegRowsFinal.*:JpegOverlap.*:ConvertJpegOverlap.*:Threads.*:Pool.*:SideBySide.*:ConsoleHolds.*:RunSideBySideFaults.*'

echo "== Windows build, its resources, the Wine suite"
scripts/build-windows.sh -DTARVEL_WERROR=ON
/usr/bin/python3 scripts/check-win-resources.py build-win/tarvel.exe
scripts/test-windows.sh build-win/tarvel.exe build/tarvel

# ---- release packages -------------------------------------------------------
echo "== release packages: lintian, the .deb unpacked and run, the zip's listing"
# Both packages made as a release makes them; lintian must report no error and
# no warning on the .deb, which is unpacked into a scratch root (dpkg -x) whose
# tarvel converts the sample; the zip must hold what its test lists.
scripts/package.sh
/usr/bin/python3 tests/package_test.py built build-pkg
# ------------------------------------------------------------------------------

echo "== fuzz smoke runs"
# A generous per-input limit: near the size floor one input may take seconds
# under the sanitizers, which is allowed; a runaway still fails.
FUZZ_TIMEOUT=${FUZZ_TIMEOUT:-30} scripts/fuzz.sh 20

echo "== all tests passed"
