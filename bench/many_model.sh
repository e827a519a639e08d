#!/bin/bash
# The many-file model against many-file runs, interleaved: REPS times, for
# each row, the schedule replay measures one of the row's files and plays a
# run of the row's count on 1 to 32 cores (schedule_replay --many), then
# bench/many.sh times one run of the row on 1, 2, 4 and 8 cores (taskset -c
# 0, 0-1, 0-3, 0-7), one after another, so that the machine's drift touches
# model and runs alike. Prints each rep's lines; then per row and core count
# the best measured run beside the prediction of the same rep.
#   bench/many_model.sh [REPS]   (environment: BUILD, the build folder with
#   tarvel and bench/schedule_replay, default build; DATA, the inputs'
#   folder, default bench/data)
set -eu
cd "$(dirname "$0")/.."
reps=${1:-3}
build=${BUILD:-build}
data=${DATA:-bench/data}
/usr/bin/python3 bench/make_inputs.py "$data" >&2
sprite=$(ls "$data"/sprites/*.png | head -1)
frame=$(ls "$data"/frames/*.png | head -1)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tarvel-many-model.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# The replay converts a PNG in place: a copy of its own.
cp "$sprite" "$scratch/sprite.png"
cp "$frame" "$scratch/frame.png"
declare -A input=([jpeg100]="100 $data/glow444.jpg" [frames120]="120 $scratch/frame.png"
                  [sprites500]="500 $scratch/sprite.png")
cpus=(0 0-1 0-3 0-7)
cores=(1 2 4 8)
for rep in $(seq "$reps"); do
  for row in jpeg100 frames120 sprites500; do
    echo "== rep $rep, $row ($(date -u +%T), load $(cut -d' ' -f1-3 /proc/loadavg))"
    TMPDIR=$scratch "$build/bench/schedule_replay" --many ${input[$row]} 3 \
      | tee "$scratch/model.$rep.$row" | sed -n '/^a run of/,$p'
    ways=""
    for c in "${cpus[@]}"; do ways="$ways run@$c"; done
    TARVEL=$build/tarvel DATA=$data ROWS=$row WAYS="$ways" bench/many.sh 1 2>/dev/null \
      | tee "$scratch/runs.$rep.$row" | grep "^$row"
  done
done
echo "== the best run of each (seconds) beside the prediction of its rep"
printf '%-11s %5s %10s %10s %8s\n' row cores measured predicted diff
for row in jpeg100 frames120 sprites500; do
  for i in 0 1 2 3; do
    best="" pred=""
    for rep in $(seq "$reps"); do
      m=$(awk -v w="run@${cpus[$i]}" '$2 == w { print $3 }' "$scratch/runs.$rep.$row")
      p=$(awk -v n="${cores[$i]}" '/^a run of/ { on = 1; next } on && $1 == n { print $2 / 1000; exit }' \
            "$scratch/model.$rep.$row")
      if [ -z "$best" ] || [ "$(echo "$m < $best" | bc)" = 1 ]; then best=$m pred=$p; fi
    done
    printf '%-11s %5s %10.3f %10.3f %+7.1f%%\n' "$row" "${cores[$i]}" "$best" "$pred" \
      "$(echo "($pred / $best - 1) * 100" | bc -l)"
  done
done
