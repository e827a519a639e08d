#!/bin/bash
# Records what the tool does with every picture under the folders given,
# converted in one run: each input is copied into a scratch folder under a
# name of its own (its number in sorted order, then its name), the tool is
# run once on all of them in that order, and the list gives the exit status,
# the SHA-256 of standard output and of standard error, then every file the
# folder holds afterwards with its SHA-256. Standard output itself is kept
# beside the list (LIST.stdout). Two builds, or two settings of one build
# (TARVEL_FILES_AT_ONCE), that give the same list behave the same, byte for
# byte, console lines, summary and files.
#   scripts/record-run.sh TARVEL SCRATCH LIST DIR...
set -eu
tool=$(realpath "$1")
scratch=$2
list=$3
shift 3
rm -rf "$scratch"
mkdir -p "$scratch/in"
scratch=$(realpath "$scratch")
hash() { sha256sum | cut -c1-64; }
n=0
for dir in "$@"; do
  find "$dir" -type f \( -iname '*.png' -o -iname '*.jpg' -o -iname '*.jpeg' -o -iname '*.bmp' \)
done | LC_ALL=C sort | while read -r input; do
  n=$((n + 1))
  cp "$input" "$scratch/in/$(printf %05d "$n")-$(basename "$input")"
done
cd "$scratch/in"
mapfile -t names < <(find . -maxdepth 1 -type f | LC_ALL=C sort | sed 's|^\./||')
set +e
"$tool" "${names[@]}" </dev/null >"$scratch/out" 2>"$scratch/err"
rc=$?
set -e
cd - >/dev/null
{
  echo "status $rc"
  echo "stdout $(hash <"$scratch/out")"
  echo "stderr $(hash <"$scratch/err")"
  (cd "$scratch/in" && find . -type f | LC_ALL=C sort | while read -r f; do
    echo "$f $(hash <"$f")"
  done)
} >"$list"
cp "$scratch/out" "$list.stdout"
rm -rf "$scratch"
