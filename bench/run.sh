#!/usr/bin/env bash
# The benchmark suite, one command (not part of the test command): installs what
# it needs (bench/packages.txt and the core's build packages), builds into
# build-bench/, runs the Google Benchmark program, then bench/e2e.sh, and writes
# bench/results/latest.md. About 10 to 15 minutes on two cores; the releases it
# makes (about 3.5 GB on disk, in $BENCH_DATA, default /tmp/corvane-bench) are
# reused. BENCH_NOTE: a paragraph for the report (how the machine was used).
#   bench/run.sh                     measure the working tree
#   BENCH_REV=a84804e bench/run.sh   measure a commit (unpacked with git archive)
#   BENCH_SKIP_MICRO=1 / BENCH_SKIP_E2E=1 leave a part out; see bench/e2e.sh for more.
set -euo pipefail
# The command as given, with the settings it was given, for the report.
if [ -z "${BENCH_COMMAND:-}" ]; then
  settings="$(env | grep '^BENCH_' | grep -v '^BENCH_NOTE=' | sort | sed "s/=\(.*\)/='\1'/" | tr '\n' ' ' || true)"
  export BENCH_COMMAND="${settings}bench/run.sh"
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
data="${BENCH_DATA:-/tmp/corvane-bench}"
port="${BENCH_PORT:-47690}"
results="${BENCH_RESULTS:-$root/bench/results}"
export BENCH_DATA="$data" BENCH_PORT="$port"

"$root/scripts/install-packages.sh" "$root/scripts/packages/core.txt" "$root/bench/packages.txt"

source_dir="$root"
build="$root/build-bench/tree"
label="working tree at $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?')"
if [ -n "$(git -C "$root" status --porcelain -- src CMakeLists.txt cmake 2>/dev/null)" ]; then
  label="$label with uncommitted changes in the core"
fi
if [ -n "${BENCH_REV:-}" ]; then
  rev="$(git -C "$root" rev-parse --short "$BENCH_REV")"
  source_dir="$data/src-$rev"
  build="$root/build-bench/rev-$rev"
  label="commit $rev ($(git -C "$root" log -1 --format=%s "$rev"))"
  if [ ! -f "$source_dir/CMakeLists.txt" ]; then
    mkdir -p "$source_dir"
    git -C "$root" archive "$rev" | tar -x -C "$source_dir"
  fi
fi
export BENCH_BUILD="$build" BENCH_LABEL="$label"
echo "Measuring the $label; build folder $build"
mkdir -p "$(dirname "$build")"

cmake -S "$root/bench" -B "$build" -DBENCH_PORT="$port" -DBENCH_CORE_SOURCE="$source_dir" >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j"${BENCH_JOBS:-$(nproc)}" --target updater updater-manifest bench-client bench-micro >"$build.build.log" 2>&1 ||
  { tail -50 "$build.build.log"; exit 1; }

mkdir -p "$results"
echo "Load before: $(cat /proc/loadavg)"
if [ "${BENCH_SKIP_MICRO:-0}" != 1 ]; then
  echo "== Micro benchmarks"
  "$build/bench-micro" --benchmark_out="$results/micro.json" --benchmark_out_format=json
  export BENCH_MICRO_JSON="$results/micro.json"
fi
if [ "${BENCH_SKIP_E2E:-0}" != 1 ]; then
  echo "== End to end"
  "$root/bench/e2e.sh"
else
  python3 "$root/bench/report.py" --micro "$results/micro.json" --out "$results/latest.md"
fi
