#!/usr/bin/env bash
# Runs a command on a private virtual X server (1024x768, 24 bits, black root
# window) and a private session bus when dbus-run-session exists. Exit code 77
# (skipped) when Xvfb is not installed. The server picks its display number
# itself, so runs in parallel never collide. With WINDOW_MANAGER=openbox (and
# openbox installed) a window manager runs on the display as well.
set -u
if ! command -v Xvfb >/dev/null 2>&1; then
  echo "Xvfb is not installed: window tests skipped"
  exit 77
fi
work="$(mktemp -d)"
stop() {
  for pid in ${manager:-} ${server:-}; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap stop EXIT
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
if [ "${WINDOW_MANAGER:-}" = openbox ] && command -v openbox >/dev/null 2>&1; then
  openbox --sm-disable >"$work/openbox.log" 2>&1 &
  manager=$!
  # Ready once it announces itself on the root window.
  for _ in $(seq 1 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.1
  done
fi
# No accessibility bus on a virtual server.
export NO_AT_BRIDGE=1
if command -v dbus-run-session >/dev/null 2>&1; then
  dbus-run-session -- "$@"
else
  "$@"
fi
