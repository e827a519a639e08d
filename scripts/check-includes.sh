#!/bin/sh
# Fails when a source file includes a header of a layer it may not use, or when
# anything above sys/ writes to standard output itself. The
# layers and what each may include (its own folder besides):
#   tool  -> image, sys        image -> png, jpeg, sys
#   png   -> sys               jpeg  -> sys               sys -> (nothing)
# The same graph is written in CMakeLists.txt as the libraries' links.
set -eu
cd "$(dirname "$0")/.."
allowed() {
  case $1 in
    tool) echo "tool image sys" ;;
    image) echo "image png jpeg sys" ;;
    png) echo "png sys" ;;
    jpeg) echo "jpeg sys" ;;
    sys) echo "sys" ;;
  esac
}
bad=0
for layer in tool image png jpeg sys; do
  ok=$(allowed $layer)
  for f in $layer/*.h $layer/*.cpp; do
    [ -e "$f" ] || continue
    for dep in $(sed -n 's|^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([a-z_]*\)/.*|\1|p' "$f" | sort -u); do
      case " $ok " in
        *" $dep "*) ;;
        *) echo "check-includes: $f includes from $dep/, which $layer/ may not use" >&2; bad=1 ;;
      esac
    done
  done
done
[ $bad -eq 0 ] && echo "check-includes: every include points down"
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
