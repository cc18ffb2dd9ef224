#!/usr/bin/env bash
# What a patch of one large pack costs: bytes the server sent (nginx's
# $bytes_sent, headers, control and index files included), requests, wall time
# on loopback, and the time on a 6 MB/s line (bytes / 6 MB/s plus the local
# time), for a whole download (curl), zsync and casync from Debian (the old
# file as seed) and the updater (the bench twin, build-bench/delta, made or brought up
# to date here). Packs of incompressible bytes made reproducibly (AES-CTR of zeros
# under fixed keys); six changes of each ("split": the release cuts the pack in
# two, big.pak keeps its first half and a new big2.pak holds the second, each
# with a 1 MiB region overwritten: zsync and casync are given the old pack as
# the seed of both).
#   bench/delta.sh                      256 MiB packs, chunk averages 32 KiB
#   DELTA_SIZES="256 2048" DELTA_AVERAGES="16384 32768 65536" bench/delta.sh
#   DELTA_CHANGES="three-regions nothing"  only these changes
#   DELTA_OUT=file.md                   where the table goes (default bench/results/delta.md)
#   BENCH_JOBS=6                        build jobs (default nproc)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD:-$root/build-bench/delta}"
port="${BENCH_PORT:-47722}"
sizes="${DELTA_SIZES:-256}"
averages="${DELTA_AVERAGES:-32768}"
changes="${DELTA_CHANGES:-three-regions insert remove ten-percent nothing split}"
out="${DELTA_OUT:-$root/bench/results/delta.md}"
data="${BENCH_DATA:-/tmp/corvane-bench}/delta"
for tool in nginx zsync zsyncmake casync curl openssl bc; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    { echo "missing $tool: install bench/packages.txt (scripts/install-packages.sh bench/packages.txt)" >&2; exit 1; }
done
# The bench twin asks the port it was built with: a build for another port (the
# end-to-end bench's) is configured anew. Always brought up to date.
if ! grep -q "^BENCH_PORT:STRING=$port\$" "$build/CMakeCache.txt" 2>/dev/null; then
  cmake -S "$root/bench" -B "$build" -DBENCH_PORT="$port" -DUPDATER_WINDOW_HOST=none >/dev/null
fi
cmake --build "$build" -j"${BENCH_JOBS:-$(nproc)}" --target updater updater-manifest bench-client >/dev/null
updater="$build/core/updater"
manifest_tool="$build/core/updater-manifest"
# The client the updater starts notes the moment (bench/client): the updater's
# time is to the client's start, what a player waits for, as in bench/e2e.sh;
# its 1.5 s wait after the start is left out.
client_name="$(sed -n 's/^UPDATER_CLIENT_EXECUTABLE:STRING=//p' "$build/CMakeCache.txt")"

work="$(mktemp -d "${TMPDIR:-/tmp}/corvane-delta-XXXXXX")"
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$data" "$work/www/production" "$work/www/zsync" "$work/www/casync" "$work/nginx/temp"
chmod a+rx "$work"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  log_format sent '\$request_uri \$status \$bytes_sent';
  access_log $work/nginx/access.log sent;
  client_body_temp_path $work/nginx/temp/body;
  proxy_temp_path $work/nginx/temp/proxy;
  fastcgi_temp_path $work/nginx/temp/fastcgi;
  uwsgi_temp_path $work/nginx/temp/uwsgi;
  scgi_temp_path $work/nginx/temp/scgi;
  default_type application/octet-stream;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
}
CONF
"$(command -v nginx || echo /usr/sbin/nginx)" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done

# Reproducible incompressible bytes: the key names the stream.
# (head ends the stream early: openssl's broken pipe is expected.)
bytes() { (set +o pipefail; openssl enc -aes-128-ctr -nosalt -K "$1" -iv 0 </dev/zero 2>/dev/null | head -c "$2"); }

# Makes $data/<size>/new-<change>.pak from old.pak.
make_change() {
  local dir="$1" change="$2" size=$(($3 << 20)) mib=$((1 << 20))
  local old="$dir/old.pak" new="$dir/new-$change.pak"
  [ -f "$new" ] && return
  case "$change" in
    three-regions)
      cp "$old" "$new.tmp"
      for at in 20 50 80; do
        bytes "0000000000000000000000000000aa$at" $mib |
          dd of="$new.tmp" bs=1M seek=$((size / mib * at / 100)) conv=notrunc status=none
      done ;;
    insert)
      { head -c $((size / 2)) "$old"; bytes 000000000000000000000000000000bb $mib; tail -c +$((size / 2 + 1)) "$old"; } >"$new.tmp" ;;
    remove)
      { head -c $((size * 3 / 10)) "$old"; tail -c +$((size * 3 / 10 + mib + 1)) "$old"; } >"$new.tmp" ;;
    ten-percent)
      cp "$old" "$new.tmp"
      # 64 KiB of every 640 KiB, at offsets spread over the file.
      local pieces=$((size / (640 << 10))) i
      bytes 000000000000000000000000000000cc $((pieces << 16)) >"$dir/pieces.tmp"
      for ((i = 0; i < pieces; i++)); do
        dd if="$dir/pieces.tmp" of="$new.tmp" bs=64K skip=$i seek=$((i * 10 + 3)) count=1 conv=notrunc status=none
      done
      rm -f "$dir/pieces.tmp" ;;
    nothing)
      bytes 000000000000000000000000000000dd "$size" >"$new.tmp" ;;
    split)
      head -c $((size / 2)) "$old" >"$new.tmp"
      tail -c +$((size / 2 + 1)) "$old" >"$dir/new-$change-2.pak.tmp"
      bytes 000000000000000000000000000000ee $mib | dd of="$new.tmp" bs=1M seek=$((size / mib / 4)) conv=notrunc status=none
      bytes 000000000000000000000000000000ef $mib | dd of="$dir/new-$change-2.pak.tmp" bs=1M seek=$((size / mib / 4)) conv=notrunc status=none
      mv "$dir/new-$change-2.pak.tmp" "$dir/new-$change-2.pak" ;;
  esac
  mv "$new.tmp" "$new"
}

served() { awk '{ bytes += $3; requests += 1 } END { printf "%d %d\n", bytes, requests }' "$work/nginx/access.log"; }
now() { date +%s.%N; }

rows=()
row() {  # size change average tool bytes requests seconds cpu-seconds
  local line
  line="$(awk -v b="$5" -v s="$7" -v c="$8" 'BEGIN { printf "%.2f MB | %d | %.2f s | %.1f s | %.2f s", b / 1e6, '"$6"', s, b / 6e6 + s, c }') | $rss MB"
  rows+=("| $1 MiB | $2 | $3 | $4 | $line |")
  echo "${rows[-1]}"
}
# Runs the command, timed: sets seconds (wall), cpu (user + system) and rss
# (peak resident set, MB).
timed() {
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null 2>&1 || true
  read -r seconds user system rss <"$work/time"
  cpu=$(echo "$user + $system" | bc)
  rss=$((rss / 1024))
}

install="$work/install"
# One run of the updater in the install folder, timed to its client's start.
timed_updater() {
  local started
  cd "$install"
  started="$(python3 -c 'import time; print(time.monotonic_ns())')"
  timed "$updater"
  cd "$root"
  if [ -s "$install/bench_client_started" ]; then
    seconds="$(awk -v a="$started" -v b="$(cat "$install/bench_client_started")" 'BEGIN { printf "%.2f", (b - a) / 1e9 }')"
  fi
}
for size in $sizes; do
  dir="$data/$size"
  mkdir -p "$dir"
  [ -f "$dir/old.pak" ] || { bytes 00000000000000000000000000000011 $((size << 20)) >"$dir/old.pak.tmp"; mv "$dir/old.pak.tmp" "$dir/old.pak"; }
  mkdir -p "$dir/old-release"; ln -f "$dir/old.pak" "$dir/old-release/big.pak"
  for change in $changes; do
    make_change "$dir" "$change" "$size"
    rm -rf "$work/www/production"/* "$work/www/zsync"/* "$work/www/casync"/*
    # The release's packs: big.pak, and big2.pak when the change makes one.
    names=(big); news=("$dir/new-$change.pak")
    [ -f "$dir/new-$change-2.pak" ] && { names+=(big2); news+=("$dir/new-$change-2.pak"); }
    curl_args=(); zsync_steps=""; casync_steps=""
    for i in "${!names[@]}"; do
      name="${names[$i]}"
      cp "${news[$i]}" "$work/www/production/$name.pak"
      (cd "$work/www/zsync" && zsyncmake -u "http://127.0.0.1:$port/production/$name.pak" -o "$name.pak.zsync" \
        "$work/www/production/$name.pak" >/dev/null 2>&1)
      casync make --store="$work/www/casync/store" "$work/www/casync/$name.caibx" "$work/www/production/$name.pak" >/dev/null
      curl_args+=(-o "$install/whole-$name.pak" "http://127.0.0.1:$port/production/$name.pak")
      zsync_steps+="zsync -q -i big.pak -o new-$name.pak http://127.0.0.1:$port/zsync/$name.pak.zsync; "
      casync_steps+="casync extract --store=http://127.0.0.1:$port/casync/store --seed=big.pak "
      casync_steps+="http://127.0.0.1:$port/casync/$name.caibx new-$name.pak; "
    done
    same() {  # the tool's files (prefix) are the release's
      local i
      for i in "${!names[@]}"; do cmp -s "$install/$1${names[$i]}.pak" "${news[$i]}" || return 1; done
    }
    chmod -R a+rX "$work/www"
    fresh() {
      rm -rf "$install"; mkdir -p "$install"; cp "$dir/old.pak" "$install/big.pak"
      cp "$build/bench-client" "$install/$client_name"; sync; : >"$work/nginx/access.log"
    }

    fresh; timed curl -s "${curl_args[@]}"
    read -r b r <<<"$(served)"; row "$size" "$change" - "whole download (curl)" "$b" "$r" "$seconds" "$cpu"

    fresh; cd "$install"; timed bash -c "$zsync_steps"; cd "$root"
    read -r b r <<<"$(served)"; row "$size" "$change" - "zsync" "$b" "$r" "$seconds" "$cpu"
    same new- || echo "zsync made another file" >&2

    fresh; cd "$install"; timed bash -c "$casync_steps"; cd "$root"
    read -r b r <<<"$(served)"; row "$size" "$change" - "casync" "$b" "$r" "$seconds" "$cpu"
    same new- || echo "casync made another file" >&2

    # The updater whole (no index), then patching; timed to the client's start.
    for average in 0 $averages; do
      rm -f "$work/www/production"/*.corvane-chunks
      if [ "$average" = 0 ]; then
        "$manifest_tool" "$work/www/production" -o "$work/www/production/list.xml" --chunk-threshold 0 >/dev/null
      else
        "$manifest_tool" "$work/www/production" -o "$work/www/production/list.xml" --chunk-average "$average" >/dev/null
      fi
      chmod -R a+rX "$work/www"
      fresh; timed_updater
      read -r b r <<<"$(served)"
      if [ "$average" = 0 ]; then
        row "$size" "$change" - "updater, no index" "$b" "$r" "$seconds" "$cpu"
      else
        row "$size" "$change" "$average" "updater" "$b" "$r" "$seconds" "$cpu"
      fi
      grep '^phases:' "$install/corvane-updater.log" | tail -1 | sed "s/^/    $change $average /"
      if [ "$average" != 0 ]; then
        same "" || echo "the updater left another file" >&2
        # A player's everyday run: an earlier run, against the old release,
        # left the record that vouches for the old pack, which is then not
        # read before the patch reads it.
        mv "$work/www/production/list.xml" "$work/list.new.xml"
        "$manifest_tool" "$dir/old-release" -o "$work/www/production/list.xml" --chunk-threshold 0 --serial 1 >/dev/null
        chmod a+r "$work/www/production/list.xml"
        fresh; (cd "$install" && "$updater" >/dev/null 2>&1; rm -f bench_client_started)
        mv "$work/list.new.xml" "$work/www/production/list.xml"
        : >"$work/nginx/access.log"
        timed_updater
        read -r b r <<<"$(served)"
        row "$size" "$change" "$average" "updater, record present" "$b" "$r" "$seconds" "$cpu"
        grep '^phases:' "$install/corvane-updater.log" | tail -1 | sed "s/^/    $change $average record /"
      fi
      same "" || echo "the updater left another file" >&2
    done
  done
done

{
  echo "# Patching one pack: bytes sent, requests, time"
  echo
  echo "$(date -u +%Y-%m-%d), $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), load before: $(cut -d' ' -f1-3 /proc/loadavg)."
  echo "bench/delta.sh with DELTA_SIZES=\"$sizes\" DELTA_AVERAGES=\"$averages\"; one run each. Bytes: nginx's \$bytes_sent"
  echo "summed over every request of the run (headers, manifest, index and control files included)."
  echo "The updater's loopback time is to its client's start (its 1.5 s wait after it left out); CPU and"
  echo "peak RSS are of its whole process. Every run starts from a fresh install folder, so the old pack is"
  echo "hashed first (no verification record), except in the rows \"updater, record present\": there an"
  echo "earlier run against the old release left the record, as a player's everyday run has it."
  echo
  echo "| pack | change | average chunk | tool | bytes sent | requests | loopback time | on a 6 MB/s line | CPU (user + system) | peak RSS |"
  echo "|---|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
} >"$out"
echo "wrote $out"
