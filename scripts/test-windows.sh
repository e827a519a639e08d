#!/bin/sh
# Runs the Windows executable under Wine against the Linux build, in one fresh
# Wine prefix per system code page: en_US (1252: the main suite, the file
# name table and the console), ja_JP (932) and zh_CN (936) (the file name
# table, and the long drop and the README's reading of a log in windows of
# their own), ru_RU (1251) and ko_KR (949) (the long drop and the log). Each
# prefix is booted once, with a wineserver of its own that is ended (by its PID, with
# SIGINT, which also ends its helpers) when its table is done or however the
# run ends. Headless: no display is used. Fails, never skips, when Wine cannot
# run. The console runs on a pseudo-terminal, the long drop in a tmux window.
# The locales and tmux come from scripts/deps.sh test.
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
export WINEDEBUG=-all
# No Mono or Gecko set-up in a fresh prefix: the tool needs neither.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
export HOME="${HOME:-/tmp}"

server=""
WINEPREFIX=""
end_prefix() {
  if [ -n "$server" ]; then
    kill -INT "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  server=""
  [ -n "$WINEPREFIX" ] && rm -rf "$WINEPREFIX"
  WINEPREFIX=""
}
finish() {
  status=$?
  end_prefix
  echo "test-windows: $(($(date +%s) - start)) s in all"
  exit $status
}
trap finish EXIT
trap 'exit 130' INT TERM

# A fresh prefix under the locale $1 (its language decides the ANSI code page).
begin_prefix() {
  export LANG="$1" LC_ALL="$1"
  locale -a 2>/dev/null | grep -qix "$(echo "$1" | sed 's/UTF-8/utf8/')" \
    || fail "locale $1 is not generated (scripts/deps.sh test makes it)"
  WINEPREFIX=$(mktemp -d /tmp/tarvel-wine.XXXXXX)
  export WINEPREFIX
  t0=$(date +%s)
  wineserver -f -p </dev/null &
  server=$!
  wineboot -i </dev/null >"$WINEPREFIX/boot.log" 2>&1 \
    || { cat "$WINEPREFIX/boot.log" >&2; fail "wineboot -i failed"; }
  kill -0 "$server" 2>/dev/null || fail "the wineserver did not stay up"
  echo "test-windows: Wine prefix for $1 booted in $(($(date +%s) - t0)) s"
}

begin_prefix en_US.UTF-8
/usr/bin/python3 tests/wine_test.py "$exe" "$linux_exe"
/usr/bin/python3 tests/wine_names_test.py "$exe" "$linux_exe" 1252 --interrupt
/usr/bin/python3 tests/wine_console_test.py "$exe"
end_prefix
for pair in ja_JP.UTF-8:932 zh_CN.UTF-8:936; do
  begin_prefix "${pair%%:*}"
  /usr/bin/python3 tests/wine_names_test.py "$exe" "$linux_exe" "${pair##*:}"
  /usr/bin/python3 tests/wine_console_test.py "$exe" --drop
  end_prefix
done
for l in ru_RU.UTF-8 ko_KR.UTF-8; do
  begin_prefix "$l"
  /usr/bin/python3 tests/wine_console_test.py "$exe" --drop
  end_prefix
done
