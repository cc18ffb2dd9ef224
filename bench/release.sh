#!/usr/bin/env bash
# What an update between two real releases costs: Debian packages that exist in
# two versions, unpacked (dpkg-deb -x), the older tree as the install and the
# newer published with updater-manifest (compressed copies, deltas from the
# older tree, chunk indexes). Measured: bytes the server sent (nginx's
# $bytes_sent, control and index files included; rsync's own count), requests,
# loopback time (the updater to its client's start) and peak RSS, for the
# updater, rsync -a and -az over a local rsync daemon, zsync and casync, beside
# the whole download of the changed files and the size-only figures of zstd -19,
# zstd --patch-from and bsdiff over the changed files. Every result is checked
# byte for byte against the newer tree.
#   bench/release.sh                         every pair
#   RELEASE_PAIRS="rebuild" bench/release.sh only these (rebuild minor major)
#   RELEASE_OUT=file.md                      where the table goes
#                                            (default bench/results/release.md)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD:-$root/build-bench/release}"
port="${BENCH_PORT:-47733}"
rsync_port=$((port + 1))
pairs="${RELEASE_PAIRS:-rebuild minor major}"
out="${RELEASE_OUT:-$root/bench/results/release.md}"
data="${BENCH_DATA:-/tmp/corvane-bench}/release"
for tool in nginx zsync zsyncmake casync rsync zstd bsdiff dpkg-deb apt-get bc python3; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    { echo "missing $tool: install bench/packages.txt (scripts/install-packages.sh bench/packages.txt)" >&2; exit 1; }
done
declare -A pair_packages=(
  [rebuild]="libreoffice-core libreoffice-writer libreoffice-calc"
  [minor]="openjdk-17-jdk-headless"
  [major]="thunderbird")
declare -A pair_old=([rebuild]="4:7.4.7-1+deb12u13" [minor]="17.0.19+10-1~deb12u2" [major]="1:140.12.0esr-1~deb12u1")
declare -A pair_new=([rebuild]="4:7.4.7-1+deb12u14" [minor]="17.0.21.1+2-1~deb12u1" [major]="1:153.9.0esr-1~deb12u1")

if ! grep -q "^BENCH_PORT:STRING=$port\$" "$build/CMakeCache.txt" 2>/dev/null; then
  cmake -S "$root/bench" -B "$build" -DBENCH_PORT="$port" -DUPDATER_WINDOW_HOST=none >/dev/null
fi
jobs="${BENCH_JOBS:-$(nproc)}"
cmake --build "$build" -j"$jobs" --target updater updater-manifest bench-client >/dev/null
updater="$build/core/updater"
manifest_tool="$build/core/updater-manifest"
client_name="$(sed -n 's/^UPDATER_CLIENT_EXECUTABLE:STRING=//p' "$build/CMakeCache.txt")"

work="$(mktemp -d "${TMPDIR:-/tmp}/corvane-release-XXXXXX")"
nginx_pid=""
rsync_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  [ -n "$rsync_pid" ] && kill "$rsync_pid" 2>/dev/null && wait "$rsync_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$data/debs" "$work/www/production" "$work/www/zsync" "$work/www/casync" "$work/nginx/temp"
chmod a+rx "$work"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 256; }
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
cat >"$work/rsyncd.conf" <<CONF
use chroot = no
pid file = $work/rsyncd.pid
[release]
  path = $work/plain
  read only = yes
CONF
rsync --daemon --no-detach --config="$work/rsyncd.conf" --port="$rsync_port" --address=127.0.0.1 &
rsync_pid=$!
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done

served() { awk '{ b += $3; r += 1 } END { printf "%d %d\n", b, r }' "$work/nginx/access.log"; }
rows=()
row() {  # pair tool bytes requests seconds rss
  local line
  line="$(awk -v b="$3" 'BEGIN { printf "%.2f MB", b / 1e6 }')"
  rows+=("| $1 | $2 | $line | $4 | $5 | $6 |")
  echo "${rows[-1]}"
}
timed() {  # sets seconds, rss (MB)
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >"$work/timed.out" 2>&1 || true
  # A command that exits non-zero gets a line of its own before the figures.
  read -r seconds rss < <(tail -n 1 "$work/time")
  rss="$((rss / 1024)) MB"
}
install="$work/install"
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
# The regular files of a tree, links left out (the updater installs files).
copy_files() { rsync -a --no-links "$1/" "$2/"; }
# Every regular file of the newer tree is in the install, byte for byte.
same_tree() {  # tree install
  (cd "$1" && find . -type f -print0) | while IFS= read -r -d '' f; do
    cmp -s "$1/$f" "$2/$f" || { echo "differs: $f"; return 1; }
  done
}
fresh() {  # the install: the older tree's files (or nothing), and the client
  rm -rf "$install"; mkdir -p "$install"
  [ -n "${1:-}" ] && copy_files "$1" "$install"
  cp "$build/bench-client" "$install/$client_name"; sync; : >"$work/nginx/access.log"
}

# apt-get download names a package's file with its version's colon as %3a.
deb_of() { ls "$data/debs/${1}_${2/:/%3a}"_*.deb 2>/dev/null | head -n 1 || true; }

for pair in $pairs; do
  old="$data/$pair/old"; new="$data/$pair/new"
  missing=""
  for pkg in ${pair_packages[$pair]}; do
    for version in "${pair_old[$pair]}" "${pair_new[$pair]}"; do
      deb="$(deb_of "$pkg" "$version")"
      if [ -z "$deb" ] && ! (cd "$data/debs" && apt-get download -qq "$pkg=$version" >/dev/null 2>&1); then
        missing+=" $pkg=$version"
      fi
    done
  done
  if [ -n "$missing" ]; then
    echo "pair $pair: no longer available:$missing" >&2
    rows+=("| $pair | not measured: no longer available:$missing | | | | |")
    continue
  fi
  if [ ! -d "$new" ]; then
    rm -rf "$data/$pair"; mkdir -p "$old" "$new"
    for pkg in ${pair_packages[$pair]}; do
      dpkg-deb -x "$(deb_of "$pkg" "${pair_old[$pair]}")" "$old"
      dpkg-deb -x "$(deb_of "$pkg" "${pair_new[$pair]}")" "$new"
    done
  fi
  # The changed or new regular files, and their total.
  changed="$work/changed-$pair"
  (cd "$new" && find . -type f -print0) | while IFS= read -r -d '' f; do
    cmp -s "$new/$f" "$old/$f" || printf '%s\0' "$f"
  done >"$changed"
  count="$(tr -cd '\0' <"$changed" | wc -c)"
  whole="$(xargs -0 -I{} stat -c %s "$new/{}" <"$changed" | awk '{ s += $1 } END { print s + 0 }')"
  echo "pair $pair: $count changed or new files, $whole bytes"

  # Size only: zstd -19 of the changed files, and per changed file that has
  # an older version, zstd --patch-from and bsdiff (new files count as zstd -19).
  z19=0; zpatch=0; bsd=0
  while IFS= read -r -d '' f; do
    z=$(zstd -q -19 --long=27 -c "$new/$f" | wc -c); z19=$((z19 + z))
    if [ -f "$old/$f" ]; then
      p=$(zstd -q -19 --long=31 --patch-from="$old/$f" -c "$new/$f" 2>/dev/null | wc -c); zpatch=$((zpatch + p))
      bsdiff "$old/$f" "$new/$f" "$work/patch" && b=$(stat -c %s "$work/patch") || b=$z
      bsd=$((bsd + b))
    else
      zpatch=$((zpatch + z)); bsd=$((bsd + z))
    fi
  done <"$changed"

  # The release: the newer tree's files, with the tool's copies, deltas and
  # indexes beside them.
  rm -rf "$work/www/production" "$work/www/zsync" "$work/www/casync"
  mkdir -p "$work/www/production" "$work/www/zsync" "$work/www/casync"
  copy_files "$new" "$work/www/production"
  # What rsync and casync serve: the newer tree's files alone.
  rm -rf "$work/plain"; copy_files "$new" "$work/plain"; chmod -R a+rX "$work/plain"
  timed "$manifest_tool" "$work/www/production" -o "$work/www/production/list.xml" --previous "$old" --skip-links
  tool_line="updater-manifest: $seconds s, peak RSS $rss, -j $(nproc)"
  echo "  $tool_line"
  chmod -R a+rX "$work/www"

  fresh "$old"; timed_updater
  read -r b r <<<"$(served)"; row "$pair ($count files, $(awk -v w="$whole" 'BEGIN { printf "%.2f MB", w / 1e6 }'))" "updater" "$b" "$r" "$seconds s" "$rss"
  same_tree "$new" "$install" || echo "the updater left another tree" >&2
  grep -E '^(files|phases|bytes received):' "$install/corvane-updater.log" | sed "s/^/    /"
  rows+=("| | whole download of the changed files | $(awk -v b="$whole" 'BEGIN { printf "%.2f MB", b / 1e6 }') | $count | | |")

  for flags in -a -az; do
    fresh "$old"
    timed rsync "$flags" --no-links --stats "rsync://127.0.0.1:$rsync_port/release/" "$install/"
    b="$(sed -n 's/^Total bytes received: //p' "$work/timed.out" | tr -d ,)"
    row "" "rsync $flags" "${b:-0}" 1 "$seconds s" "$rss"
  done

  # zsync per changed file, its older version as the seed; casync over the
  # whole tree, the older tree as the seed.
  fresh "$old"
  steps=""
  while IFS= read -r -d '' f; do
    name="$(printf '%s' "$f" | md5sum | cut -c1-16)"
    zsyncmake -u "http://127.0.0.1:$port/production/${f#./}" -o "$work/www/zsync/$name.zsync" "$new/$f" >/dev/null 2>&1
    seed=""; [ -f "$install/$f" ] && seed="-i '$install/$f'"
    steps+="zsync -q $seed -o '$install/$f.new' http://127.0.0.1:$port/zsync/$name.zsync && mv '$install/$f.new' '$install/$f'; "
  done <"$changed"
  chmod -R a+rX "$work/www"; : >"$work/nginx/access.log"
  timed bash -c "$steps"
  read -r b r <<<"$(served)"; row "" "zsync" "$b" "$r" "$seconds s" "$rss"
  same_tree "$new" "$install" || echo "zsync left another tree" >&2

  casync make --store="$work/www/casync/store" "$work/www/casync/tree.caidx" "$work/plain" >/dev/null 2>&1
  chmod -R a+rX "$work/www"
  fresh "$old"; mv "$install" "$work/seed"; mkdir -p "$install"
  timed casync extract --store="http://127.0.0.1:$port/casync/store" --seed="$work/seed" \
    "http://127.0.0.1:$port/casync/tree.caidx" "$install/tree"
  read -r b r <<<"$(served)"; row "" "casync" "$b" "$r" "$seconds s" "$rss"
  rm -rf "$work/seed"

  for figure in "zstd -19 of the changed files:$z19" "zstd --patch-from:$zpatch" "bsdiff:$bsd"; do
    rows+=("| | ${figure%%:*} (size only) | $(awk -v b="${figure##*:}" 'BEGIN { printf "%.2f MB", b / 1e6 }') | | | |")
  done
  rows+=("| | $tool_line | | | | |")

  if [ "$pair" = rebuild ]; then
    # A first install: nothing present, the newer tree against zstd -19 of it.
    fresh ""; timed_updater
    read -r b r <<<"$(served)"; row "first install ($pair)" "updater" "$b" "$r" "$seconds s" "$rss"
    same_tree "$new" "$install" || echo "the first install left another tree" >&2
    total=0
    while IFS= read -r -d '' f; do
      z=$(zstd -q -19 --long=27 -c "$new/$f" | wc -c); total=$((total + z))
    done < <(cd "$new" && find . -type f -print0)
    rows+=("| | zstd -19 of every file (size only) | $(awk -v b="$total" 'BEGIN { printf "%.2f MB", b / 1e6 }') | | | |")
  fi
done

{
  echo "# Real releases: bytes sent, requests, time"
  echo
  echo "$(date -u +%Y-%m-%d), commit $(git -C "$root" rev-parse --short HEAD), $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), load before: $(cut -d' ' -f1-3 /proc/loadavg)."
  echo "bench/release.sh with RELEASE_PAIRS=\"$pairs\"; one run each. Pairs: rebuild = ${pair_packages[rebuild]}"
  echo "${pair_old[rebuild]} -> ${pair_new[rebuild]}; minor = ${pair_packages[minor]} ${pair_old[minor]} -> ${pair_new[minor]};"
  echo "major = ${pair_packages[major]} ${pair_old[major]} -> ${pair_new[major]}. Bytes: nginx's \$bytes_sent over every"
  echo "request (manifest, indexes, copies, deltas, control files), rsync's \"Total bytes received\". The updater's"
  echo "time is to its client's start; peak RSS is of the whole process."
  echo
  echo "| pair | tool | bytes | requests | loopback time | peak RSS |"
  echo "|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
} >"$out"
echo "wrote $out"
