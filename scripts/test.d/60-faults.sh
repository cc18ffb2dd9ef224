#!/usr/bin/env bash
# Fault injection against the real program: a misbehaving server, kills at
# random moments, a full disk, read-only files and folders, hostile manifests and
# configuration files, links planted in the install folder; and the transport
# checks (TLS verification, the manifest's silence bound) on the request layer.
# The program and the tests are built with AddressSanitizer and UBSan, so a
# memory error on any of these paths fails the stage too. The disk tests need
# root (mount, chattr); without it they are skipped.
# Randomised tests print their seed; FAULT_SEED=<n> repeats a run.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs="$(nproc)"
cmake -S . -B build-faults -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_SANITIZE=address,undefined \
      -DUPDATER_WINDOW_HOST=none -DUPDATER_WARNINGS_AS_ERRORS=ON -DUPDATER_FAULT_TESTS=ON >/dev/null
cmake --build build-faults -j"$jobs" --target fault_tests transport_safety_tests updater-e2e e2e-client
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-faults --output-on-failure -j"$jobs" -L faults --no-tests=error
