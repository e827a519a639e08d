#!/bin/sh
# Runs the Windows executable under Wine against the Linux build: a fresh Wine
# prefix for this run, booted once, with a wineserver of its own that is ended
# (by its PID, with SIGINT, which also ends its helpers) however the run ends.
# Headless: no display is used (the console runs on a pseudo-terminal). Fails,
# never skips, when Wine cannot run.
#   scripts/test-windows.sh [build-win/tarvel.exe [build/tarvel]]
set -eu
cd "$(dirname "$0")/.."
exe=${1:-build-win/tarvel.exe}
linux_exe=${2:-build/tarvel}

fail() { echo "test-windows: FAIL: $*" >&2; exit 1; }
command -v wine >/dev/null && command -v wineserver >/dev/null && command -v wineboot >/dev/null \
  || fail "wine is not installed (scripts/deps.sh test installs it)"
[ -f "$exe" ] || fail "$exe is not built (scripts/build-windows.sh)"
[ -x "$linux_exe" ] || fail "$linux_exe is not built"

start=$(date +%s)
WINEPREFIX=$(mktemp -d /tmp/tarvel-wine.XXXXXX)
export WINEPREFIX
export WINEDEBUG=-all
# No Mono or Gecko set-up in the fresh prefix: the tool needs neither.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
export HOME="${HOME:-$WINEPREFIX}"

server=""
finish() {
  status=$?
  if [ -n "$server" ]; then
    kill -INT "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$WINEPREFIX"
  echo "test-windows: $(($(date +%s) - start)) s in all"
  exit $status
}
trap finish EXIT
trap 'exit 130' INT TERM

wineserver -f -p </dev/null &
server=$!
wineboot -i </dev/null >"$WINEPREFIX/boot.log" 2>&1 \
  || { cat "$WINEPREFIX/boot.log" >&2; fail "wineboot -i failed"; }
kill -0 "$server" 2>/dev/null || fail "the wineserver did not stay up"
booted=$(date +%s)
echo "test-windows: Wine prefix booted in $((booted - start)) s"

/usr/bin/python3 tests/wine_test.py "$exe" "$linux_exe"
/usr/bin/python3 tests/wine_console_test.py "$exe"
