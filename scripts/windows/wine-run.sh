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
# Listing a test program's tests changes nothing, so a listing that Wine leaves
# hanging at exit (seen now and then right after a prefix boots) is cut short
# and run again; CTest would otherwise lose every test of the program.
for argument in "$@"; do
  if [ "$argument" = "--gtest_list_tests" ]; then
    for attempt in 1 2; do
      if output="$(timeout -k 5 45 wine "$@")"; then printf '%s\n' "$output"; exit 0; fi
    done
    exit 1
  fi
done
exec wine "$@"
