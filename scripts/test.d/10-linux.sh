#!/usr/bin/env bash
# Checks the sources' format, builds the Linux program warning-free and runs
# every CTest test.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/check-format.sh
jobs="$(nproc)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_WARNINGS_AS_ERRORS=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
