#!/usr/bin/env bash
# with-display.sh <wine prefix> <command...>: runs one wine test program with a display of its own.
# The program's windows are real X windows, so it gets a fresh Xvfb, and a wine prefix of these
# tests alone whose wine server starts with that display and ends with the test (a wine server
# keeps the display of the program that started it; the unit tests' server has none).
set -euo pipefail
prefix=$1
shift
# No browser of the build machine, whatever a test hands to the system's opener.
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe,winebrowser.exe=d"
unset WAYLAND_DISPLAY

scratch=$(mktemp -d)
xvfb=""
end() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap end EXIT

# One screen of 1920 x 1080: the launcher's window is centred on it, the game's window covers it.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$scratch/display" 2>"$scratch/xvfb.log" &
xvfb=$!
for _ in $(seq 200); do
  [ -s "$scratch/display" ] && break
  sleep 0.05
done
if [ ! -s "$scratch/display" ]; then
  echo "with-display.sh: Xvfb did not start" >&2
  cat "$scratch/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(head -n 1 "$scratch/display")"

# A server left by an earlier test of this prefix would still speak to that test's display.
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  wine wineboot --init >/dev/null 2>&1
  wineserver -w
fi
"$@"
