#!/bin/bash
# The many-file rows: a drop of many files converted by one run (the files
# side by side, as many at once as the run plans), by one run with one file
# at a time (TARVEL_FILES_AT_ONCE=1), and by `xargs -P N` starting one
# tarvel per file, the reference of what separate processes give on N cores.
# Rows: 100 copies of the 1920 x 1080 4:4:4 glow JPEG to new PNGs; the 120
# frames of 1024 x 1024 RGB PNG converted in place; the 500 sprites in
# place. Each run starts from a fresh copy of its inputs; wall time (the
# best of REPS), the peak RSS (GNU time's maximum resident size: for xargs,
# the largest of its children) and whether every output's SHA-256 is the
# same in all three ways.
#   bench/many.sh [REPS]     (environment: TARVEL, the tool; DATA, the
#   inputs' folder, default bench/data; CORES, the N of xargs, default nproc;
#   TASKSET, e.g. "taskset -c 0-1", put in front of every run; ROWS and
#   WAYS, the rows and the ways to run, default all of them; a way "runN"
#   is the one run with TARVEL_FILES_AT_ONCE=N, and any way followed by
#   @CPUS is run under taskset -c CPUS, e.g. run@0-3. The rows' reps are
#   interleaved: each rep runs every way once, in the order given)
set -eu
cd "$(dirname "$0")/.."
reps=${1:-3}
tool=$(realpath "${TARVEL:-build-bench/tarvel}")
data=${DATA:-bench/data}
cores=${CORES:-$(nproc)}
pin=${TASKSET:-}
rows=${ROWS:-jpeg100 frames120 sprites500}
ways=${WAYS:-run one xargs}
/usr/bin/python3 bench/make_inputs.py "$data" >&2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tarvel-many.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

fill() {  # row: a fresh folder of its inputs in $scratch/in
  rm -rf "$scratch/in"
  mkdir "$scratch/in"
  case $1 in
    jpeg100) for i in $(seq -w 0 99); do cp "$data/glow444.jpg" "$scratch/in/g$i.jpg"; done ;;
    frames120) cp "$data"/frames/*.png "$scratch/in/" ;;
    sprites500) cp "$data"/sprites/*.png "$scratch/in/" ;;
  esac
}

# way: one run, the same run one file at a time, or xargs; prints seconds and
# peak kB, and leaves the outputs' checksums in $scratch/sum.<way>.
once() {
  local row=$1 way=$2 pin=$pin
  if [ "${way#*@}" != "$way" ]; then
    pin="taskset -c ${way#*@}"
    way=${way%@*}
  fi
  fill "$row"
  sync
  local start end
  start=$(date +%s.%N)
  case $way in
    run) (cd "$scratch/in" && /usr/bin/time -f %M -o "$scratch/rss" $pin "$tool" * >/dev/null) ;;
    one) (cd "$scratch/in" && TARVEL_FILES_AT_ONCE=1 /usr/bin/time -f %M -o "$scratch/rss" \
            $pin "$tool" * >/dev/null) ;;
    run[0-9]*) (cd "$scratch/in" && TARVEL_FILES_AT_ONCE=${way#run} /usr/bin/time -f %M \
                  -o "$scratch/rss" $pin "$tool" * >/dev/null) ;;
    xargs) (cd "$scratch/in" && ls | /usr/bin/time -f %M -o "$scratch/rss" \
              $pin xargs -P "$cores" -n 1 "$tool" >/dev/null) ;;
  esac
  end=$(date +%s.%N)
  (cd "$scratch/in" && sha256sum -- *.png) >"$scratch/sum.$2"
  echo "$(echo "$end - $start" | bc) $(cat "$scratch/rss")"
}

printf '%-11s %-6s %9s %9s %10s\n' row way best_s median_s peak_kB
for row in $rows; do
  declare -A times=() rss=()
  for _ in $(seq "$reps"); do
    for way in $ways; do
      read -r t m < <(once "$row" "$way")
      times[$way]="${times[$way]:-} $t"
      [ "$m" -gt "${rss[$way]:-0}" ] && rss[$way]=$m
    done
  done
  for way in $ways; do
    sorted=$(printf '%s\n' ${times[$way]} | sort -g)
    best=$(echo "$sorted" | head -1)
    median=$(echo "$sorted" | sed -n "$(( (reps + 1) / 2 ))p")
    printf '%-11s %-6s %9.3f %9.3f %10d\n' "$row" "$way" "$best" "$median" "${rss[$way]}"
  done
  first=""
  same=yes
  for way in $ways; do
    [ -z "$first" ] && first=$way
    cmp -s "$scratch/sum.$first" "$scratch/sum.$way" || same=no
  done
  if [ $same = yes ]; then
    echo "$row: every output the same in all the ways ($ways)"
  else
    echo "$row: OUTPUTS DIFFER"
  fi
  unset times rss
done
