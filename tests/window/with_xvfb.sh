#!/usr/bin/env bash
# Runs a command on a private virtual X server (1024x768, 24 bits, black root
# window) and a private session bus when dbus-run-session exists. Exit code 77
# (skipped) when Xvfb is not installed. The server picks its display number
# itself, so runs in parallel never collide.
set -u
if ! command -v Xvfb >/dev/null 2>&1; then
  echo "Xvfb is not installed: window tests skipped"
  exit 77
fi
work="$(mktemp -d)"
trap 'if [ -n "${server:-}" ]; then kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; fi; rm -rf "$work"' EXIT
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset -br 3>"$work/display" 2>"$work/xvfb.log" &
server=$!
for _ in $(seq 1 100); do
  [ -s "$work/display" ] && break
  if ! kill -0 "$server" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ ! -s "$work/display" ]; then
  echo "Xvfb did not start:"; cat "$work/xvfb.log"
  exit 1
fi
export DISPLAY=":$(tr -d '[:space:]' < "$work/display")"
unset WAYLAND_DISPLAY
# No accessibility bus on a virtual server.
export NO_AT_BRIDGE=1
if command -v dbus-run-session >/dev/null 2>&1; then
  dbus-run-session -- "$@"
else
  "$@"
fi
