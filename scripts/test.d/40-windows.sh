#!/usr/bin/env bash
# Cross-builds the Windows program (warning-free) and runs its tests under Wine
# in a private, throw-away Wine prefix with the browser engine disabled. The
# window host tests make prefixes of their own, each on a virtual display
# (scripts/windows/wine-window-run.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/build-windows.sh -DUPDATER_WARNINGS_AS_ERRORS=ON
WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/corvane-wine-XXXXXX")"
export WINEPREFIX
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$WINEPREFIX" "$WINEPREFIX.lock"' EXIT
# Boot the prefix once, then keep its server up for the whole stage: a server
# that exits when its last program ends races the next test's start ("cannot
# connect to the wine server", "recvmsg: Connection reset by peer"), which a
# loaded machine meets every few runs.
scripts/windows/wine-run.sh cmd /c exit >/dev/null 2>&1 || true
wineserver -w
wineserver -p
scripts/windows/wine-run.sh cmd /c exit >/dev/null 2>&1 || true
# Wine's own start-up still fails now and then on a loaded machine (a program
# that never reaches main, or loses its server connection); such a test gets
# one more run; a steady failure fails both.
ctest --test-dir build-windows --output-on-failure -j"$(nproc)" --repeat until-pass:2
