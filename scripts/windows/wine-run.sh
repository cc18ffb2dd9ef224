#!/usr/bin/env bash
# Runs a Windows program under Wine for the tests: a private prefix (WINEPREFIX,
# default a folder beside this build's tests), no debug output, and neither the
# browser engine nor the .NET and Gecko installers, so the updater takes its
# no-window path and no dialog ever waits for a click.
set -euo pipefail
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mshtml=;ieframe=;mscoree=;winemenubuilder.exe=}"
if [ -z "${WINEPREFIX:-}" ]; then
  export WINEPREFIX="${TMPDIR:-/tmp}/corvane-wine-$(id -u)"
fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  # One boot per prefix; a lock keeps parallel tests from booting it twice.
  mkdir -p "$WINEPREFIX"
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [ ! -f "$WINEPREFIX/system.reg" ]; then wineboot --init >/dev/null 2>&1 || true; wineserver -w || true; fi
  flock -u 9
fi
exec wine "$@"
