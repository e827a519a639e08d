#!/bin/sh
# Builds the limit and tarvel (Release), makes the inputs if they are missing,
# then times the limit, the streaming limit, tarvel and the peers on every
# input and prints the table (bench/harness.py does the timing and checking).
# The Google Benchmark programs of single stages (bench/*_bench.cpp) are not
# run here: build with -DTARVEL_BENCH=ON and run build*/bench/<name>.
#   bench/run.sh [--reps N] [--per-file-reps N] [--only a,b] [INPUT...]
# Environment: BUILD (build folder, default build-bench), SCRATCH (scratch
# folder, default a fresh one under /tmp, removed at the end), CONVERT (the
# ImageMagick convert program).
set -eu
cd "$(dirname "$0")/.."
build=${BUILD:-build-bench}

scripts/deps.sh bench
if [ -z "${CONVERT:-}" ]; then
  # The ImageMagick binary itself, not whatever stands in front of it on PATH.
  if [ -x /usr/bin/convert ]; then CONVERT=/usr/bin/convert; else CONVERT=$(command -v convert); fi
fi
export CONVERT

echo "== build ($build, Release)" >&2
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTARVEL_BENCH=ON -DTARVEL_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target tarvel_limit >/dev/null
tarvel=""
if cmake --build "$build" -j2 --target tarvel >"$build/tarvel-build.log" 2>&1; then
  tarvel=$build/tarvel
else
  echo "run.sh: NOTE tarvel failed to build (see $build/tarvel-build.log); it is left out" >&2
fi

echo "== inputs" >&2
/usr/bin/python3 bench/make_inputs.py bench/data

scratch=${SCRATCH:-}
if [ -z "$scratch" ]; then
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/tarvel-bench.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
fi
echo "== runs (machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
/usr/bin/python3 bench/harness.py --data bench/data --scratch "$scratch" \
  --limit "$build/bench/tarvel_limit" --tarvel "$tarvel" "$@"
