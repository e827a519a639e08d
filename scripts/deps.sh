#!/bin/sh
# Installs the Debian packages that are missing for a task, and only those.
#   scripts/deps.sh build   what building and running the tool needs
#   scripts/deps.sh windows what cross-building the Windows executable needs
#   scripts/deps.sh package what building both release packages needs
#   scripts/deps.sh test    everything the full test command uses
#   scripts/deps.sh bench   that and the peers that bench/run.sh times
set -eu
group=${1:-test}
build="cmake make g++ zlib1g-dev"
windows="cmake make g++-mingw-w64-x86-64 libz-mingw-w64-dev"
package="$build $windows dpkg-dev file"
test="$build libgtest-dev libpng-dev libjpeg62-turbo-dev libjpeg-turbo-progs
      clang libclang-rt-14-dev libbenchmark-dev python3 python3-pil python3-numpy
      python3-pefile g++-mingw-w64-x86-64 libz-mingw-w64-dev wine wine64 groff file dpkg-dev"
bench="$test libvips-tools imagemagick time"
case $group in
  build) want=$build ;;
  windows) want=$windows ;;
  package) want=$package ;;
  test) want=$test ;;
  bench) want=$bench ;;
  *) echo "deps.sh: unknown group $group" >&2; exit 2 ;;
esac
missing=""
for p in $want; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "deps.sh: installing$missing"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
