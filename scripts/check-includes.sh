#!/bin/sh
# Fails when a source file includes a header of a layer it may not use, when
# a layer's library in CMakeLists.txt links other layers than it may use, or
# when anything above sys/ writes to standard output itself. The graph is
# read from its one statement, the ```layers block of ARCHITECTURE.md: one
# line per layer, "layer -> the layers it may use" (its own folder besides).
set -eu
cd "$(dirname "$0")/.."
graph=$(sed -n '/^```layers$/,/^```$/p' ARCHITECTURE.md | grep -- '->' || true)
[ -n "$graph" ] || { echo "check-includes: no layers block in ARCHITECTURE.md" >&2; exit 1; }
layers=$(echo "$graph" | sed 's/[[:space:]]*->.*//')
allowed() {
  echo "$graph" | awk -v l="$1" '{ split($0, side, "->"); gsub(/[[:space:]]/, "", side[1]); if (side[1] == l) print side[2] }'
}
bad=0
for layer in $layers; do
  ok="$layer $(allowed "$layer")"
  for f in $layer/*.h $layer/*.cpp; do
    [ -e "$f" ] || continue
    for dep in $(sed -n 's|^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([a-z_]*\)/.*|\1|p' "$f" | sort -u); do
      case " $ok " in
        *" $dep "*) ;;
        *) echo "check-includes: $f includes from $dep/, which $layer/ may not use" >&2; bad=1 ;;
      esac
    done
  done
  # The library of the layer links exactly the libraries of the layers it
  # may use.
  want=$(for d in $(allowed "$layer"); do echo "tarvel_$d"; done | sort | tr '\n' ' ')
  have=$(awk -v lib="tarvel_$layer" '
      $0 ~ "^tarvel_library\\(" lib "$" { inside = 1; next }
      inside && /^tarvel_library\(|^[a-z_]+\(/ && !/^  / { inside = 0 }
      inside && /LINKS/ { for (i = 1; i <= NF; i++) if ($i ~ /^tarvel_/) print $i; inside = 0 }
    ' CMakeLists.txt | sed 's/)$//' | sort | tr '\n' ' ')
  if [ "$have" != "$want" ]; then
    echo "check-includes: CMakeLists.txt links tarvel_$layer to [${have% }], the graph says [${want% }]" >&2
    bad=1
  fi
done
[ $bad -eq 0 ] && echo "check-includes: every include and every link points down"
# Standard output belongs to sys/console.h: above sys/ nothing writes to it
# itself, so that every line can be shown as characters on a console.
if grep -nE '(^|[^_a-z])(printf|puts|putchar)[[:space:]]*\(|std::cout|(^|[^_a-z])stdout([^_a-z]|$)' \
    tool/*.cpp tool/*.h image/*.cpp image/*.h png/*.cpp png/*.h jpeg/*.cpp jpeg/*.h \
    | grep -vE '^[^:]*:[0-9]+:[[:space:]]*//'; then
  echo "check-includes: the lines above write to standard output past sys/console.h" >&2
  bad=1
else
  echo "check-includes: every console line goes through sys/console.h"
fi
exit $bad
