#!/usr/bin/env bash
# The test command: installs what is missing, then runs every test stage in
# scripts/test.d/ in order (build and CTest of the Linux build first).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/install-packages.sh
for stage in scripts/test.d/*.sh; do
  echo "== $(basename "$stage")"
  bash "$stage"
done
echo "All test stages passed."
