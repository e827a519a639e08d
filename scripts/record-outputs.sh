#!/bin/sh
# Records what the tool does with every picture under the folders given: one
# line per input with its name, the exit status, and the SHA-256 of standard
# output, of standard error and of the PNG written (or "-" when none). Two
# builds that give the same list behave the same to a user, byte for byte.
# Each input is copied to the same scratch path before it is converted, so
# the paths the console lines show are the same from one run to the next.
#   scripts/record-outputs.sh TARVEL SCRATCH DIR... > list.txt
set -eu
tool=$(realpath "$1")
scratch=$2
shift 2
mkdir -p "$scratch"
scratch=$(realpath "$scratch")
hash() { sha256sum | cut -c1-64; }
for dir in "$@"; do
  find "$dir" -type f \( -iname '*.png' -o -iname '*.jpg' -o -iname '*.jpeg' -o -iname '*.bmp' \) \
    | LC_ALL=C sort | while read -r input; do
    rm -rf "$scratch/in"
    mkdir "$scratch/in"
    ext=${input##*.}
    copy="$scratch/in/picture.$ext"
    cp "$input" "$copy"
    set +e
    (cd "$scratch/in" && "$tool" "picture.$ext" </dev/null >"$scratch/out" 2>"$scratch/err")
    rc=$?
    set -e
    if [ -f "$scratch/in/picture.png" ]; then
      png=$(hash <"$scratch/in/picture.png")
    else
      png=-
    fi
    echo "$input $rc $(hash <"$scratch/out") $(hash <"$scratch/err") $png"
  done
done
rm -rf "$scratch/in" "$scratch/out" "$scratch/err"
