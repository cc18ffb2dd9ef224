#!/usr/bin/env bash
# Runs a Windows test program that creates windows: on a virtual X server of its
# own and in a throw-away Wine prefix (a prefix's desktop process stays tied to
# the display it was started on, so prefixes are not shared between displays).
#   scripts/windows/wine-window-run.sh program.exe [arguments...]
# WINEDLLOVERRIDES passes through to scripts/windows/wine-run.sh. Fails, rather
# than skips, when Xvfb is missing.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
command -v Xvfb >/dev/null || { echo "Xvfb is needed for the window host tests (package xvfb)" >&2; exit 1; }
work="$(mktemp -d "${TMPDIR:-/tmp}/corvane-wine-window-XXXXXX")"
export WINEPREFIX="$work/prefix"
server=""
stop() {
  wineserver -k >/dev/null 2>&1 || true
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap stop EXIT
# The server picks a free display number itself, so parallel runs never collide.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
server=$!
for _ in $(seq 1 100); do
  [ -s "$work/display" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
[ -s "$work/display" ] || { echo "Xvfb did not start:" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(tr -d '[:space:]' < "$work/display")"
# No window manager runs on the virtual display: unmanaged windows keep Wine
# from waiting two seconds for one at every hide.
"$here/wine-run.sh" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
"$here/wine-run.sh" "$@"
