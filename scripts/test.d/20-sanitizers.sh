#!/usr/bin/env bash
# The core's unit, loopback and end-to-end tests under AddressSanitizer with
# UndefinedBehaviorSanitizer; the concurrent parts (verification pool, request
# handles, scheduler) under ThreadSanitizer. The tests' labels choose (see
# tests/core/CMakeLists.txt). Both builds use the headless window host; the
# window is tested in the main build under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs="$(nproc)"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DUPDATER_SANITIZE=address,undefined \
      -DUPDATER_WINDOW_HOST=none -DUPDATER_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build-asan -j"$jobs" --target core_tests e2e_tests proxy_tests multiplexing_tests updater-e2e e2e-client
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" --no-tests=error -L '^(sanitized|threads)$'

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_SANITIZE=thread \
      -DUPDATER_WINDOW_HOST=none -DUPDATER_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build-tsan -j"$jobs" --target core_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j"$jobs" --no-tests=error -L '^threads$'
