#!/usr/bin/env bash
# How much of a large file a broken-off download costs again: a run of the
# bench twin (build-bench/core/updater, made by bench/run.sh) fetches one
# 256 MiB file from nginx, rate-limited so that it takes a few seconds, and is
# killed (SIGKILL) once its spool holds half the file; a second run completes
# it. nginx's access log gives the body bytes served to each run.
#   bench/resume.sh [build-bench folder]        (BENCH_PORT as for bench/run.sh)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench}"
updater="$build/core/updater"
port="${BENCH_PORT:-47690}"
size=$((256 << 20))
[ -x "$updater" ] || { echo "no $updater: build the bench twin first (bench/run.sh)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/corvane-resume-XXXXXX")"
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www/production" "$work/install" "$work/nginx/temp"
head -c "$size" /dev/urandom >"$work/www/production/big.pak"
digest="$(md5sum "$work/www/production/big.pak" | cut -d' ' -f1)"
printf '<?xml version="1.0"?><files><file hash="%s" size="%s">big.pak</file></files>' "$digest" "$size" \
  >"$work/www/production/list.xml"
chmod a+rx "$work"  # nginx's workers may run as another user
chmod -R a+rX "$work/www"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  log_format bytes '\$request_uri \$status \$body_bytes_sent "\$http_range"';
  access_log $work/nginx/access.log bytes;
  client_body_temp_path $work/nginx/temp/body;
  proxy_temp_path $work/nginx/temp/proxy;
  fastcgi_temp_path $work/nginx/temp/fastcgi;
  uwsgi_temp_path $work/nginx/temp/uwsgi;
  scgi_temp_path $work/nginx/temp/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    limit_rate 48m;
  }
}
CONF
"$(command -v nginx || echo /usr/sbin/nginx)" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done

served() { awk '$1 ~ /big\.pak$/ {sum += $3} END {print sum + 0}' "$work/nginx/access.log"; }

cd "$work/install"
"$updater" >"$work/first.log" 2>&1 &
run=$!
spool="$work/install/big.pak.corvane-part"
while :; do
  now=$(stat -c %s "$spool" 2>/dev/null || echo 0)
  [ "$now" -ge $((size / 2)) ] && break
  kill -0 "$run" 2>/dev/null || { echo "the first run ended before half the file arrived:" >&2; cat "$work/first.log" "$work/nginx/access.log" >&2; exit 1; }
  sleep 0.01
done
kill -9 "$run"
wait "$run" 2>/dev/null || true
kept=$(stat -c %s "$spool")
sleep 0.5  # nginx writes its log line once it sees the connection gone
first=$(served)
"$updater" >/dev/null 2>&1
total=$(served)
second=$((total - first))
cmp -s "$work/install/big.pak" "$work/www/production/big.pak" || { echo "the installed file differs" >&2; exit 1; }
echo "requests for big.pak:"
awk '$1 ~ /big\.pak$/' "$work/nginx/access.log"
awk -v size="$size" -v kept="$kept" -v first="$first" -v second="$second" 'BEGIN {
  printf "file %d bytes; killed with %d in the spool (%.1f %%)\n", size, kept, 100 * kept / size
  printf "served before the kill %d, after it %d: %.1f %% of the file again, %.1f %% in all\n",
         first, second, 100 * second / size, 100 * (first + second) / size
}'
