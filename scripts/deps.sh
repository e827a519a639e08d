#!/bin/sh
# Installs the Debian packages that are missing for a task, and only those.
#   scripts/deps.sh build   what building and running the tool needs
#   scripts/deps.sh windows what cross-building the Windows executable needs
#   scripts/deps.sh package what building both release packages needs
#   scripts/deps.sh test    everything the full test command uses
#   scripts/deps.sh bench   that and the peers that bench/run.sh times
set -eu
group=${1:-test}
build="cmake make g++ pkg-config zlib1g-dev"
windows="cmake make g++-mingw-w64-x86-64 libz-mingw-w64-dev"
package="$build $windows dpkg-dev file"
test="$build libgtest-dev libpng-dev libjpeg62-turbo-dev libjpeg-turbo-progs
      clang libclang-rt-14-dev libbenchmark-dev python3 python3-pil python3-numpy
      python3-pefile g++-mingw-w64-x86-64 libz-mingw-w64-dev wine wine64 groff file dpkg-dev
      locales lintian tmux exfatprogs exfat-fuse desktop-file-utils xvfb xterm xdotool libglib2.0-bin"
bench="$test libvips-tools imagemagick time libdeflate-dev libisal-dev"
case $group in
  build) want=$build ;;
  windows) want=$windows ;;
  package) want=$package ;;
  test) want=$test ;;
  bench) want=$bench ;;
  *) echo "deps.sh: unknown group $group" >&2; exit 2 ;;
esac
# The locales the Wine runs boot their prefixes under (one per system code
# page), generated when missing.
locales="en_US ja_JP zh_CN ru_RU ko_KR"
missing=""
for p in $want; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
# apt-get that waits for the package manager's lock instead of failing: a
# fresh machine often holds it for minutes at boot (its own update and
# upgrade). An install waits inside apt (DPkg::Lock::Timeout); an update,
# whose lists lock apt does not wait for, is tried again every 5 s. Either
# gives up after TARVEL_APT_WAIT seconds (default 900).
apt_wait=${TARVEL_APT_WAIT:-900}
apt_get() {
  waited=0
  while :; do
    status=0
    out=$($SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout="$apt_wait" "$@" 2>&1) ||
      status=$?
    case $status:$out in
      0:*) ;;
      *"Could not get lock"* | *"Unable to lock"* | *"Unable to acquire"*)
        if [ $waited -lt "$apt_wait" ]; then
          echo "deps.sh: the package manager's lock is held; waiting ($waited s so far)"
          sleep 5
          waited=$((waited + 5))
          continue
        fi
        echo "deps.sh: the package manager's lock is still held after $waited s" >&2 ;;
    esac
    [ -z "$out" ] || printf '%s\n' "$out"
    return $status
  done
}
if [ -n "$missing" ]; then
  echo "deps.sh: installing$missing"
  apt_get update -qq
  # shellcheck disable=SC2086
  apt_get install -y -qq $missing
fi
if [ "$group" != build ]; then
  for l in $locales; do
    locale -a 2>/dev/null | grep -qix "$l.utf8" && continue
    echo "deps.sh: generating the locale $l.UTF-8"
    $SUDO localedef -i "$l" -c -f UTF-8 -A /usr/share/locale/locale.alias "$l.UTF-8"
  done
fi
