#!/usr/bin/env bash
# The line bench (not part of the test command): the updater beside curl
# (HTTP/1.1 with 12 parallel, HTTP/2 with 100 streams), wget2 and aria2c over
# two emulated lines, home (30 ms, 100 Mbit/s) and fiber (10 ms, 1.1 Gbit/s),
# made with network namespaces and vde2's vde_switch and wirefilter; nginx over
# TLS with HTTP/2 and HTTP/1.1, a throw-away authority only the bench's clients
# trust. Needs root (namespaces, taps). Writes bench/results/lines.md and
# lines.json. Releases (about 330 MB) are made once in $BENCH_DATA/lines-www.
#   bench/lines.sh
# Environment: BENCH_DATA (default /tmp/corvane-bench), BENCH_LINES (home,fiber),
# BENCH_KINDS (small,mixed,large; also patch: one 256 MiB pack with three 1 MiB
# regions changed, beside zsync and casync), BENCH_ROUNDS (3), BENCH_RESULTS
# (bench/results), BENCH_JOBS (build jobs, default nproc).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
data="${BENCH_DATA:-/tmp/corvane-bench}"
results="${BENCH_RESULTS:-$root/bench/results}"
[ "$(id -u)" -eq 0 ] || { echo "bench/lines.sh needs root (network namespaces and tap devices)" >&2; exit 1; }
"$root/scripts/install-packages.sh" "$root/scripts/packages/core.txt" "$root/bench/packages.txt"

build="$root/build-bench/lines"
cmake -S "$root/bench" -B "$build" -DBENCH_SERVER_ROOT="https://release.test:8443/" >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j"${BENCH_JOBS:-$(nproc)}" --target updater updater-manifest bench-client >"$build.build.log" 2>&1 ||
  { tail -50 "$build.build.log"; exit 1; }
mkdir -p "$data" "$results"
python3 "$root/bench/lines.py" --updater "$build/core/updater" --manifest-tool "$build/core/updater-manifest" \
  --client "$build/bench-client" \
  --client-name "$(sed -n 's/^UPDATER_CLIENT_EXECUTABLE:STRING=//p' "$build/CMakeCache.txt")" \
  --data "$data" --lines "${BENCH_LINES:-home,fiber}" --kinds "${BENCH_KINDS:-small,mixed,large}" \
  --rounds "${BENCH_ROUNDS:-3}" --json "$results/lines.json" --out "$results/lines.md" \
  --command "BENCH_LINES=${BENCH_LINES:-home,fiber} BENCH_KINDS=${BENCH_KINDS:-small,mixed,large} BENCH_ROUNDS=${BENCH_ROUNDS:-3} bench/lines.sh"
