#!/usr/bin/env bash
# Checks that every C++ source follows .clang-format; with --fix, rewrites those
# that do not.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t sources < <(git ls-files '*.cpp' '*.h' ':!:tests/fuzz/corpus/*')
if [ "${1:-}" = "--fix" ]; then
  clang-format-14 -i "${sources[@]}"
else
  clang-format-14 --dry-run --Werror "${sources[@]}"
fi
