#!/usr/bin/env bash
# End-to-end benchmark: the real updater (its bench twin, server root
# http://127.0.0.1:$BENCH_PORT/) against curl, wget2 and aria2c fetching the same
# files, and against md5sum on two processes for a run that finds everything
# current; releases small/mixed/large served by nginx on loopback. Writes
# bench/results/e2e.json and bench/results/latest.md and prints the table.
#   bench/e2e.sh                 (bench/run.sh installs what it needs and runs this)
# Environment: BENCH_DATA (default /tmp/corvane-bench: releases, reused between
# runs), BENCH_PORT (47690), BENCH_BUILD (build-bench/tree), BENCH_KINDS
# (small,mixed,large), BENCH_ROUNDS (3), BENCH_LABEL (text for the report),
# BENCH_MICRO_JSON (Google Benchmark results to put in the same report),
# BENCH_RESULTS (folder for e2e.json and latest.md, default bench/results),
# BENCH_SIGNED=1 (also measure a build with a channel key, in BENCH_BUILD-signed,
# against the same releases signed with a throw-away key), BENCH_SCALE_KINDS
# (scale20k,scale100k,scale300k: the scaling row's releases; empty: no row),
# BENCH_JOBS (build jobs, default nproc), BENCH_VARIANTS ("LABEL=PATH ...": other
# builds of the updater, e.g. another commit's, measured beside it in the same rounds).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
data="${BENCH_DATA:-/tmp/corvane-bench}"
port="${BENCH_PORT:-47690}"
build="$(realpath -m "${BENCH_BUILD:-$root/build-bench/tree}")"
results="${BENCH_RESULTS:-$root/bench/results}"
mkdir -p "$results"

# aria2c, wget2 and rsync are peers: a missing one leaves its rows out.
for tool in nginx curl /usr/bin/time python3 cmake; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    { echo "missing $tool: run bench/run.sh, which installs bench/packages.txt" >&2; exit 1; }
done

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root/bench" -B "$build" -DBENCH_PORT="$port" >/dev/null
fi
if ! grep -q "^BENCH_PORT:STRING=$port\$" "$build/CMakeCache.txt"; then
  echo "$build was configured for another BENCH_PORT" >&2
  exit 1
fi
jobs="${BENCH_JOBS:-$(nproc)}"
cmake --build "$build" -j"$jobs" --target updater updater-manifest bench-client >/dev/null
# The same program built without the verification record: every file hashed on
# every run, the launch as it was before the record.
record_off="$build-record-off"
if [ ! -f "$record_off/CMakeCache.txt" ]; then
  cmake -S "$root/bench" -B "$record_off" -DBENCH_PORT="$port" -DBENCH_CORE_SOURCE="$(sed -n 's/^BENCH_CORE_SOURCE:PATH=//p' "$build/CMakeCache.txt")" \
        -DUPDATER_VERIFY_RECORD=OFF >/dev/null
fi
cmake --build "$record_off" -j"$jobs" --target updater >/dev/null

signed_build=""
if [ "${BENCH_SIGNED:-0}" = 1 ]; then
  # The same sources as the build above, with the public half of a key made for
  # this run only.
  signed_build="$build-signed"
  key="$(mktemp "${TMPDIR:-/tmp}/bench-channel-key.XXXXXX")"
  openssl genpkey -algorithm ed25519 -out "$key" 2>/dev/null
  core_source="$(sed -n 's/^BENCH_CORE_SOURCE:PATH=//p' "$build/CMakeCache.txt")"
  cmake -S "$root/bench" -B "$signed_build" -DBENCH_PORT="$port" ${core_source:+-DBENCH_CORE_SOURCE="$core_source"} \
        -DUPDATER_MANIFEST_PUBLIC_KEY="$("$build/core/updater-manifest" --public-key "$key")" >/dev/null
  cmake --build "$signed_build" -j"$jobs" --target updater >/dev/null
fi

# nginx's workers may run as another user: the releases must be readable.
mkdir -p "$data/www"
chmod 755 "$data" "$data/www"
echo "Releases in $data/www (made once, then reused)"
scale_kinds="${BENCH_SCALE_KINDS-scale20k,scale100k,scale300k}"
releases=(small mixed large $(echo "$scale_kinds" | tr , ' '))
for kind in $(python3 "$root/bench/e2e_releases.py" "$data/www" "${releases[@]}"); do
  echo "  made $kind; writing its manifest"
  "$build/core/updater-manifest" "$data/www/$kind" -o "$data/www/$kind/list.xml"
done
for kind in "${releases[@]}"; do
  [ -f "$data/www/$kind/list.xml" ] || "$build/core/updater-manifest" "$data/www/$kind" -o "$data/www/$kind/list.xml"
done

if [ -n "$signed_build" ]; then
  # Signing leaves the manifests as they are: the unsigned build reads the same ones.
  for kind in $(echo "${BENCH_KINDS:-small,mixed,large}" | tr , ' '); do
    openssl pkeyutl -sign -rawin -inkey "$key" -in "$data/www/$kind/list.xml" -out "$data/www/$kind/list.xml.sig"
  done
  rm -f "$key"
fi

work="$(mktemp -d "$data/run.XXXXXX")"
chmod 755 "$work"
nginx_pid=""
xvfb_pid=""
cleanup() {
  for pid in $nginx_pid $xvfb_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "Port $port on 127.0.0.1 is in use; set BENCH_PORT to a free one." >&2
  exit 1
fi
mkdir -p "$work/nginx/temp"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/temp/body;
  proxy_temp_path $work/nginx/temp/proxy;
  fastcgi_temp_path $work/nginx/temp/fastcgi;
  uwsgi_temp_path $work/nginx/temp/uwsgi;
  scgi_temp_path $work/nginx/temp/scgi;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 75s;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$port;
    root $data/www;
  }
}
CONF
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" -g 'daemon off;' &
nginx_pid=$!
for _ in $(seq 50); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.1
done
(exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { cat "$work/nginx/error.log"; exit 1; }

# A private virtual display for the runs with a display (skipped without Xvfb).
display=""
if command -v Xvfb >/dev/null; then
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] && display=":$(cat "$work/display")"
fi

variants=()
for variant in ${BENCH_VARIANTS:-}; do variants+=(--variant "$variant"); done
status=0
python3 "$root/bench/e2e_measure.py" --updater-record-off "$record_off/core/updater" --display "$display" \
  --www "$data/www" --work "$work" --port "$port" \
  --updater "$build/core/updater" --manifest-tool "$build/core/updater-manifest" \
  --client "$build/bench-client" --client-name "$(sed -n 's/^UPDATER_CLIENT_EXECUTABLE:STRING=//p' "$build/CMakeCache.txt")" \
  --kinds "${BENCH_KINDS:-small,mixed,large}" --scale-kinds "$scale_kinds" --rounds "${BENCH_ROUNDS:-3}" \
  --label "${BENCH_LABEL:-}" --json "$results/e2e.json" \
  ${signed_build:+--signed-updater "$signed_build/core/updater"} "${variants[@]}" || status=$?

micro=()
if [ -n "${BENCH_MICRO_JSON:-}" ]; then micro=(--micro "$BENCH_MICRO_JSON"); fi
python3 "$root/bench/report.py" --e2e "$results/e2e.json" "${micro[@]}" --out "$results/latest.md"
exit $status
