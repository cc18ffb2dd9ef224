#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang (AddressSanitizer, UBSan) and runs
# each for a few seconds from the seed corpus in tests/fuzz/corpus/. New inputs
# go to a scratch folder, so the committed corpus stays as it is.
# FUZZ_SECONDS sets the time per harness (default 5).
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds="${FUZZ_SECONDS:-5}"
# pugixml from Debian's source package, the version of the installed headers, so
# that the parser itself is instrumented (fetched once per build folder).
mkdir -p build-fuzz
pugixml_version="$(dpkg-query -W -f='${source:Version}' libpugixml-dev)"
pugixml_src="build-fuzz/pugixml-source-$pugixml_version"
if [ ! -f "$pugixml_src/src/pugixml.cpp" ]; then
  fetch="$(mktemp -d "$PWD/build-fuzz/fetch-XXXXXX")"
  chmod 755 "$fetch"  # apt fetches as its unprivileged user where it can write
  if (cd "$fetch" && apt-get source -qq "pugixml=$pugixml_version" >/dev/null 2>&1); then
    rm -rf "$pugixml_src"
    mv "$fetch"/pugixml-*/ "$pugixml_src"
  else
    echo "pugixml source not available: fuzzing against the uninstrumented system library"
  fi
  rm -rf "$fetch"
fi
pugixml_option=()
if [ -f "$pugixml_src/src/pugixml.cpp" ]; then pugixml_option=(-DFUZZ_PUGIXML_SOURCE="$PWD/$pugixml_src"); fi
cmake -S tests/fuzz -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-14 "${pugixml_option[@]}" >/dev/null
cmake --build build-fuzz -j"$(nproc)"

# The channel harness rewrites a scratch file for every input: memory, not disk.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
work="$(mktemp -d "${TMPDIR:-/tmp}/corvane-fuzz-XXXXXX")"
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for harness in manifest channel_file data_url refresh_number manifest_path chunk_index bsdiff_apply; do
  mkdir -p "$work/$harness" build-fuzz/artifacts
  dict=()
  case "$harness" in manifest|channel_file) dict=(-dict=tests/fuzz/xml.dict) ;; esac
  echo "-- ${harness}_fuzz for ${seconds}s"
  if ! build-fuzz/${harness}_fuzz "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/${harness}-" \
      "$work/$harness" "tests/fuzz/corpus/$harness" >"$work/$harness.log" 2>&1; then
    tail -n 60 "$work/$harness.log"
    echo "${harness}_fuzz found a failure; the input is in build-fuzz/artifacts/" >&2
    exit 1
  fi
  grep -E '(DONE|stat::peak_rss_mb)' "$work/$harness.log" | tr '\n' ' '
  echo
done
