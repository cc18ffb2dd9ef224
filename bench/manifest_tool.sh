#!/usr/bin/env bash
# Benchmark (not part of the test command): updater-manifest against md5sum run
# on one process per core over the same ~500 MB release (2,000 files of
# 256 KiB), page cache warm. Prints both times and their ratio.
#   bench/manifest_tool.sh            (BUILD_DIR=... to use another build folder)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
release="$root/bench/out/release"
files=2000
cores="$(nproc)"

if [ ! -x "$build/updater-manifest" ]; then
  cmake -S "$root" -B "$build" -DUPDATER_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j"$cores" --target updater-manifest >/dev/null
fi
if [ "$(find "$release" -type f 2>/dev/null | wc -l)" -ne "$files" ]; then
  echo "Making $files files of 256 KiB in $release"
  rm -rf "$release"
  for ((i = 0; i < files; i++)); do
    dir="$release/pack$((i % 20))"
    mkdir -p "$dir"
    head -c 262144 /dev/urandom >"$dir/file$i.bin"
  done
fi
# Warm the page cache so both sides measure hashing, not the disk.
find "$release" -type f -print0 | xargs -0 cat >/dev/null

tool="$build/updater-manifest $release"
per_process=$(((files + cores - 1) / cores))
md5="find $release -type f -print0 | xargs -0 -P$cores -n$per_process md5sum"
echo "Cores: $cores; release: $(du -sh "$release" | cut -f1)"

if command -v hyperfine >/dev/null; then
  json="$root/bench/out/manifest_tool.json"
  hyperfine --warmup 1 --runs 7 --export-json "$json" \
    -n updater-manifest "$tool >/dev/null" -n "md5sum x$cores" "$md5 >/dev/null"
  python3 - "$json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
tool, md5 = results[0]["mean"], results[1]["mean"]
print(f"updater-manifest {tool:.3f} s, md5sum in parallel {md5:.3f} s, ratio {tool / md5:.2f}")
PY
else
  best() {
    local best_time=""
    for _ in 1 2 3 4 5; do
      local start end
      start=$(date +%s.%N); bash -c "$1" >/dev/null; end=$(date +%s.%N)
      best_time=$(echo "$start $end $best_time" | awk '{ t = $2 - $1; if ($3 == "" || t < $3) print t; else print $3 }')
    done
    echo "$best_time"
  }
  t_tool=$(best "$tool"); t_md5=$(best "$md5")
  awk -v a="$t_tool" -v b="$t_md5" 'BEGIN { printf "updater-manifest %.3f s, md5sum parallel %.3f s, ratio %.2f\n", a, b, a / b }'
fi
