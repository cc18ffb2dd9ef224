#!/usr/bin/env bash
# Runs a Windows test program that creates windows: under a virtual X display of
# its own and in a throw-away Wine prefix (a prefix's desktop process stays tied
# to the display it was started on, so prefixes are not shared between displays).
#   scripts/windows/wine-window-run.sh program.exe [arguments...]
# WINEDLLOVERRIDES passes through to scripts/windows/wine-run.sh.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
command -v xvfb-run >/dev/null || { echo "xvfb-run is needed for the window tests (package xvfb)" >&2; exit 1; }
WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/corvane-wine-window-XXXXXX")"
export WINEPREFIX
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$WINEPREFIX" "$WINEPREFIX.lock"' EXIT
# No window manager runs on the virtual display: unmanaged windows keep Wine
# from waiting two seconds for one at every hide.
xvfb-run -a -s "-screen 0 1280x1024x24" sh -c '
  "$0/wine-run.sh" reg add "HKCU\\Software\\Wine\\X11 Driver" /v Managed /d N /f >/dev/null 2>&1
  exec "$0/wine-run.sh" "$@"' "$here" "$@"
