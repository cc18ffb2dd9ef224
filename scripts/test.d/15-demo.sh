#!/usr/bin/env bash
# The README's first command, as a newcomer runs it: builds the demo's own
# updater, serves a sample release on loopback and checks that the install
# folder ends up matching it. Headless, as on a machine without a display.
set -euo pipefail
cd "$(dirname "$0")/../.."
mkdir -p build-demo
start=$SECONDS
env -u DISPLAY -u WAYLAND_DISPLAY scripts/demo.sh >build-demo/demo-run.log 2>&1 || {
  cat build-demo/demo-run.log
  echo "scripts/demo.sh failed (its output is above and in build-demo/demo-run.log)" >&2
  exit 1
}
tail -n 6 build-demo/demo-run.log
echo "demo passed in $((SECONDS - start)) s"
