#!/bin/sh
# The test commands.
#   scripts/test.sh quick   the everyday loop: the layering check, then the
#                           default tree (build/) built and its unit tests run
#                           (labels unit and unit-corpus); well under a minute
#   scripts/test.sh         every test: the unit and process tests (warnings as
#                           errors), the unit tests again with the vector fast
#                           paths compiled out, every test under AddressSanitizer
#                           and UndefinedBehaviorSanitizer, the suites of the
#                           threaded pieces under ThreadSanitizer, the
#                           Windows build under Wine, the release packages
#                           checked and fuzz smoke runs
# Both use as many jobs as there are cores (TARVEL_JOBS to choose). The full
# command's stages and what each waits for are scripts/test.mk: those whose
# inputs are ready run side by side, each with its output in build-logs/;
# each prints one line when it ends, a failed one the end of its log as well.
set -eu
cd "$(dirname "$0")/.."
jobs=${TARVEL_JOBS:-$(nproc)}
start=$(date +%s)
scripts/deps.sh test

case ${1:-full} in
  quick)
    scripts/check-includes.sh
    scripts/configure.sh default
    cmake --build build -j"$jobs" --target tarvel_tests
    ctest --test-dir build --no-tests=error --output-on-failure -j"$jobs" -L unit
    echo "== quick: the unit tests passed in $(($(date +%s) - start)) s"
    ;;
  full)
    rm -rf build-logs
    mkdir -p build-logs
    status=0
    make -k -j"$jobs" -f scripts/test.mk --no-print-directory JOBS="$jobs" || status=$?
    echo "== stages (seconds; build-logs/ holds each one's output):"
    for r in build-logs/*.result; do
      [ -f "$r" ] || continue
      read -r name code seconds <"$r"
      if [ "$code" -eq 0 ]; then
        printf '   %-14s %5s\n' "$name" "$seconds"
      else
        printf '   %-14s %5s  FAILED (status %s)\n' "$name" "$seconds" "$code"
      fi
    done
    if [ $status -ne 0 ]; then
      echo "== FAILED after $(($(date +%s) - start)) s (a stage that waits for a failed one did not run)"
      exit 1
    fi
    echo "== all tests passed in $(($(date +%s) - start)) s"
    ;;
  *)
    echo "usage: scripts/test.sh [quick]" >&2
    exit 2
    ;;
esac
