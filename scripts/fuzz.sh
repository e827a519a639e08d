#!/bin/sh
# Builds the libFuzzer harnesses (clang, address and undefined-behaviour
# checks, in build-fuzz) and runs each named one (default: all five) for
# SECONDS seconds, side by side (one process each), seeded from the shared conformance corpus and the
# project's test fixtures (twins decodes each input with the fast paths and
# with their plain twins, and any difference in the bytes is a failure).
# Fails on any crash, leak, timeout, memory-limit breach or sanitizer
# report, leaving the input that caused it in build-fuzz/artifacts. New inputs the runs find stay in build-fuzz/corpus.
# With `build` for SECONDS it builds the harnesses and runs none.
#   scripts/fuzz.sh SECONDS|build [image|jpeg|png|bmp|twins ...]
set -eu
cd "$(dirname "$0")/.."
[ $# -ge 1 ] || { echo "usage: scripts/fuzz.sh SECONDS|build [harness...]" >&2; exit 2; }
seconds=$1
shift
harnesses=${*:-image jpeg png bmp twins}
build=build-fuzz
corpus_root=../shared/corpus
# Per-input time limit, total and per-buffer memory limits. The product's
# size check bounds every buffer by what the input's bytes can describe: an
# RGB PNG at deflate's limit, 1032 bytes per byte of data, whose RGBA pixels
# are 4/3 of that, is the most (1376 bytes of buffer per input byte); below
# the floor of 64 MiB of RGBA nothing is refused. A single allocation above
# that bound for the longest input fails the run (-malloc_limit_mb), as does
# a decode out of proportion to its input in time.
timeout=${FUZZ_TIMEOUT:-10}
rss_mb=${FUZZ_RSS_MB:-2048}
max_len=131072
bound_mb=$(( (1376 * max_len + 1048575) / 1048576 ))
[ $bound_mb -ge 64 ] || bound_mb=64
malloc_mb=${FUZZ_MALLOC_MB:-$((bound_mb + 1))}

targets=""
for h in $harnesses; do
  case $h in
    image|jpeg|png|bmp|twins) targets="$targets ${h}_fuzz" ;;
    *) echo "fuzz.sh: unknown harness $h" >&2; exit 2 ;;
  esac
done

cmake -S . -B $build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DTARVEL_FUZZ=ON -DTARVEL_TESTS=OFF >/dev/null
# shellcheck disable=SC2086
scripts/build-tree.sh $build $targets
[ "$seconds" != build ] || exit 0

# Seeds: every file of the corpus and of the fixtures whose first bytes are
# the harness's signature (all of them for image and twins), up to 256 KiB
# each, copied afresh into a scratch folder of the build.
seed() {
  h=$1
  dir=$build/seeds/$h
  rm -rf "$dir"
  mkdir -p "$dir"
  case $h in
    jpeg) sig=ffd8 ;;
    png) sig=89504e47 ;;
    bmp) sig=424d ;;
    *) sig="" ;;
  esac
  i=0
  for f in $(find "$corpus_root" tests/data -type f -size -257k 2>/dev/null | sort); do
    head=$(head -c 4 "$f" | od -An -tx1 | tr -d ' \n')
    case $head in
      89504e47*|ffd8*|424d*) ;;
      *) continue ;;
    esac
    case $head in
      "$sig"*) ;;
      *) continue ;;
    esac
    i=$((i + 1))
    cp "$f" "$dir/$i-$(basename "$f")"
  done
}

dict() {
  case $1 in
    image|twins) cat fuzz/jpeg.dict fuzz/png.dict fuzz/bmp.dict >$build/image.dict
           echo $build/image.dict ;;
    *) echo fuzz/$1.dict ;;
  esac
}

mkdir -p $build/artifacts $build/logs
# One harness's run; its status goes to its log folder.
fuzz_one() {
  h=$1
  log=$build/logs/$h.log
  status=0
  "$build/fuzz/${h}_fuzz" -max_total_time="$seconds" -timeout="$timeout" \
    -rss_limit_mb="$rss_mb" -malloc_limit_mb="$malloc_mb" -max_len=$max_len -dict="$(dict "$h")" -print_final_stats=1 \
    -report_slow_units=1 -artifact_prefix="$build/artifacts/$h-" \
    "$build/corpus/$h" "$build/seeds/$h" >"$log" 2>&1 || status=$?
  echo $status >"$build/logs/$h.status"
}
for h in $harnesses; do
  seed "$h"
  mkdir -p "$build/corpus/$h"
  rm -f "$build/logs/$h.status"
  echo "fuzz $h: ${seconds}s, $(ls "$build/seeds/$h" | wc -l) seeds, log $build/logs/$h.log"
  fuzz_one "$h" &
done
wait
failed=""
for h in $harnesses; do
  log=$build/logs/$h.log
  status=$(cat "$build/logs/$h.status" 2>/dev/null || echo 1)
  # A sanitizer report ends the run with a non-zero status; the grep is a
  # second net for anything that printed a report without stopping.
  if [ "$status" -ne 0 ] || grep -q -E "ERROR: (Address|Leak|UndefinedBehavior)Sanitizer|runtime error:|check failed:" "$log"; then
    echo "fuzz $h: FAILED (status $status)"
    grep -v "failed to allocate" "$log" | tail -n 40
    failed="$failed $h"
    continue
  fi
  done_line=$(grep -E "^#[0-9]+.*DONE" "$log" | tail -n 1)
  stats=$(grep -E "^stat::(number_of_executed_units|peak_rss_mb|slowest_unit_time_sec)" "$log" |
    sed 's/^stat:://' | tr -s ' \n' ' ')
  echo "fuzz $h: ok ${done_line#*DONE} | $stats"
done
[ -z "$failed" ] || { echo "fuzz.sh: failed:$failed" >&2; exit 1; }
