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
ctest --test-dir build-windows --output-on-failure -j"$(nproc)"
