#!/usr/bin/env bash
# Benchmark (not part of the test command): the launch-token check's worst case.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
mkdir -p "$root/bench/out"
g++ -std=c++17 -O2 -Wall -Wextra -I"$root/include" "$root/bench/token_check.cpp" -lxxhash -o "$root/bench/out/token_check"
"$root/bench/out/token_check"
