#!/bin/sh
# Runs one stage of the full test command with its output in
# build-logs/NAME.log and prints how it ended: "ok" and its time, or FAILED
# and the log's last lines, each marked with the stage's name, so that stages
# running side by side print whole lines and a failure reads in one piece.
# The result (name, status, seconds) goes to build-logs/NAME.result. A stage
# that builds is given the make's job server (--jobserver); any other stage
# runs without it, so that a make it starts (cpack's) is not told of it.
#   scripts/stage.sh [--jobserver] NAME COMMAND [ARG...]
set -u
cd "$(dirname "$0")/.."
if [ "${1:-}" = --jobserver ]; then
  shift
else
  unset MAKEFLAGS MFLAGS MAKELEVEL
fi
name=$1
shift
mkdir -p build-logs
log=build-logs/$name.log
start=$(date +%s)
echo "== $name: started"
"$@" >"$log" 2>&1 </dev/null
status=$?
seconds=$(($(date +%s) - start))
echo "$name $status $seconds" >"build-logs/$name.result"
if [ $status -eq 0 ]; then
  echo "== $name: ok, $seconds s"
  exit 0
fi
# One write, so that no other stage's line lands inside it.
report=$(printf '== %s: FAILED (status %s) after %s s; the end of %s:\n' "$name" $status $seconds "$log"
         tail -n 80 "$log" | sed "s/^/$name| /")
printf '%s\n' "$report"
exit $status
