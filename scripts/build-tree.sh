#!/bin/sh
# Builds targets of a configured tree (all of them when none is named). Run
# by the full test command's make (scripts/test.mk), whose job server is in
# MAKEFLAGS, it is one of that make's sub-makes and shares its job count with
# the trees built beside it; otherwise it builds with as many jobs as there
# are cores (TARVEL_JOBS to choose).
#   scripts/build-tree.sh DIR [TARGET...]
set -eu
cd "$(dirname "$0")/.."
dir=$1
shift
case " ${MAKEFLAGS:-} " in
  *--jobserver-auth=*) exec make --no-print-directory -C "$dir" "$@" ;;
esac
targets=""
for t in "$@"; do targets="$targets --target $t"; done
# shellcheck disable=SC2086
exec cmake --build "$dir" -j"${TARVEL_JOBS:-$(nproc)}" $targets
