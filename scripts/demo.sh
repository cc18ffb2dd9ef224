#!/usr/bin/env bash
# The demo: builds the updater for a loopback update server and a signed channel
# (a throw-away key made for this demo only), publishes a small sample release
# signed with updater-manifest, serves it with nginx on 127.0.0.1, brings
# a sample install with missing and stale files up to date, and shows what
# changed and what the started sample client printed. With DISPLAY set the
# progress window shows; without, the run is headless.
# The package manager's and the build's full output go to files in build-demo/
# that the demo names; it prints a line per step.
#   scripts/demo.sh            (KEEP_DEMO=1 keeps the temporary folder)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
port=41880
build="$root/build-demo"
mkdir -p "$build"

step() { printf '\n==> %s\n' "$*"; }
# Runs a command with its output in a log file; on failure shows the log's end.
logged() {
  local log="$1"; shift
  if ! "$@" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "Failed; the whole output is in $log" >&2
    exit 1
  fi
}

# Everything the program needs, except the Windows cross-build tools.
lists=()
for list in "$root"/scripts/packages/*.txt; do
  [ "$(basename "$list")" = windows.txt ] || lists+=("$list")
done
step "Installing what is missing (log: $build/install-packages.log)"
logged "$build/install-packages.log" "$root/scripts/install-packages.sh" "${lists[@]}"

work="$(mktemp -d /tmp/corvane-demo.XXXXXX)"
# nginx's workers may run as another user: they must be able to read the release.
chmod 755 "$work"
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  if [ "${KEEP_DEMO:-0}" = 1 ]; then echo "Kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

step "Making a throw-away channel key for this demo (never use it for a real channel)"
openssl genpkey -algorithm ed25519 -out "$work/demo-channel-key.pem" 2>/dev/null
chmod 600 "$work/demo-channel-key.pem"
echo "private key: $work/demo-channel-key.pem (in the demo's temporary folder)"

# The public key is printed by updater-manifest, which the first build makes; a
# second configure builds the updater with it.
step "Building the updater for http://127.0.0.1:$port/, signed channel, into build-demo/ (log: $build/build.log)"
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DUPDATER_BUILD_TESTS=OFF \
         -DUPDATER_SERVER_ROOT="http://127.0.0.1:$port/" -DUPDATER_CLIENT_EXECUTABLE=client64 \
         -DUPDATER_MANIFEST_PUBLIC_KEY= &&
       cmake --build "$build" -j"$(nproc)" --target updater-manifest &&
       public_key="$("$build/updater-manifest" --public-key "$work/demo-channel-key.pem")" &&
       cmake -S "$root" -B "$build" -DUPDATER_MANIFEST_PUBLIC_KEY="$public_key" &&
       cmake --build "$build" -j"$(nproc)" --target updater updater-manifest sample-client; } >"$build/build.log" 2>&1; then
  tail -n 40 "$build/build.log"
  echo "The build failed; the whole output is in $build/build.log" >&2
  exit 1
fi
echo "channel key built into the updater: $public_key"
# The files the updater keeps in an install folder for itself, as this build
# names them: the tool's own list, never one of the demo's.
mapfile -t updater_files < <("$build/updater-manifest" --updater-files)
echo "the updater's own files in an install folder: ${updater_files[*]}"

# A listing with digests: "digest  path", byte-wise path order.
listing() {
  (cd "$1" && find . -type f -printf '%P\n' | LC_ALL=C sort | while IFS= read -r f; do
     printf '%s  %s\n' "$(md5sum <"$f" | cut -c1-32)" "$f"
   done)
}

step "Making a sample release and publishing it as the signed channel 'production'"
channel="$work/www/production"
mkdir -p "$channel"/{data/maps,data/sounds,data/textures/ui,config,docs}
cp "$build/sample-client" "$channel/client64"
echo "Corvane sample client, build 2" >"$channel/readme.txt"
printf '[graphics]\nquality=high\nvsync=on\n' >"$channel/config/defaults.ini"
head -c 65536 /dev/urandom >"$channel/data/maps/harbour.map"
head -c 262144 /dev/urandom >"$channel/data/sounds/theme.ogg"
head -c 4096 /dev/urandom >"$channel/data/textures/ui/logo.png"
echo "Fixed the harbour crane & the <tab> key." >"$channel/docs/patch notes & credits.txt"
"$build/updater-manifest" "$channel" -o "$channel/list.xml" --sign-with "$work/demo-channel-key.pem"
echo "$channel/list.xml:"
cat "$channel/list.xml"
echo "$channel/list.xml.sig: $(stat -c %s "$channel/list.xml.sig") bytes, the Ed25519 signature of list.xml"
if openssl pkeyutl -sign -rawin -inkey "$work/demo-channel-key.pem" -in "$channel/list.xml" | cmp -s - "$channel/list.xml.sig"; then
  echo "OpenSSL signs list.xml to the very same bytes."
fi

step "Serving $work/www with nginx on 127.0.0.1:$port"
mkdir -p "$work/nginx/temp"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/temp/body;
  proxy_temp_path $work/nginx/temp/proxy;
  fastcgi_temp_path $work/nginx/temp/fastcgi;
  uwsgi_temp_path $work/nginx/temp/uwsgi;
  scgi_temp_path $work/nginx/temp/scgi;
  default_type application/octet-stream;
  sendfile on;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
}
CONF
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "Port $port on 127.0.0.1 is already in use; stop what listens there and try again." >&2
  exit 1
fi
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" -g 'daemon off;' &
nginx_pid=$!
for _ in $(seq 50); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.1
done
(exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { cat "$work/nginx/error.log"; exit 1; }

step "Preparing an install folder with missing and stale files"
install="$work/install"
mkdir -p "$install/config" "$install/data/maps"
# The client is already installed and unchanged in this release: on Linux the
# updater writes downloaded files without the executable bit.
cp -p "$channel/client64" "$install/client64"
cp "$channel/readme.txt" "$install/readme.txt"
cp "$channel/data/maps/harbour.map" "$install/data/maps/"
printf '[graphics]\nquality=low\n' >"$install/config/defaults.ini"
echo "player settings, not part of the release" >"$install/user-settings.ini"
listing "$install" >"$work/before.txt"
cat "$work/before.txt"
echo
echo "updater-manifest --check says an update would download:"
"$build/updater-manifest" --check "$install" "$channel/list.xml" || true

if [ -n "${DISPLAY:-}" ]; then
  step "Running the updater in the install folder (progress window on $DISPLAY)"
  run_env=(env)
else
  step "Running the updater in the install folder (no display: headless)"
  run_env=(env -u DISPLAY -u WAYLAND_DISPLAY)
fi
updater_status=0
(cd "$install" && "${run_env[@]}" "$build/updater" >"$work/client-output.txt" 2>"$work/updater-stderr.txt") ||
  updater_status=$?
echo "updater exit status: $updater_status"
# The updater waits 1.5 s after starting the client; give a slow machine a moment more.
for _ in $(seq 50); do
  grep -q '^launch token' "$work/client-output.txt" && break
  sleep 0.1
done

step "What changed"
listing "$install" >"$work/after.txt"
cat "$work/after.txt"
echo
awk -v own="$(printf '%s\n' "${updater_files[@]}")" '
     BEGIN { n = split(own, names, "\n"); for (i = 1; i <= n; ++i) updater[names[i]] = 1 }
     NR == FNR { before[substr($0, 35)] = substr($0, 1, 32); next }
     { path = substr($0, 35); digest = substr($0, 1, 32)
       if (path in updater) print "kept by the updater:      " path
       else if (!(path in before)) print "downloaded (was missing): " path
       else if (before[path] != digest) print "replaced (was stale):     " path
       else print "unchanged:                " path }' "$work/before.txt" "$work/after.txt"
echo
echo "Requests nginx served:"
awk '{ print "  " $6, $7, $9 }' "$work/nginx/access.log" | tr -d '"'

step "The client's own output"
cat "$work/client-output.txt"
if [ -s "$work/updater-stderr.txt" ]; then
  echo "updater standard error:"
  cat "$work/updater-stderr.txt"
fi

step "Result"
status=0
# The release as installed: the listing less the player's own file and the
# updater's own files.
release_part() {
  awk -v own="$(printf '%s\n' "${updater_files[@]}" user-settings.ini)" '
    BEGIN { n = split(own, names, "\n"); for (i = 1; i <= n; ++i) skip[names[i]] = 1 }
    !(substr($0, 35) in skip)' "$1"
}
# The channel less its manifest and the compressed copies the tool wrote
# beside the files it shrinks (the updater fetches those instead).
if diff <(listing "$channel" | grep -v -e '  list\.xml\(\.sig\)\?$' -e '\.corvane-zst$' -e '\.corvane-delta$') \
  <(release_part "$work/after.txt") >/dev/null; then
  echo "The install folder now matches the release, plus the player's own user-settings.ini"
  echo "and the updater's own files (${updater_files[*]}): the serial of the signed"
  echo "release it accepted, the record that lets the next launch skip reading current"
  echo "files, and the run log for support."
else
  echo "The install folder does NOT match the release." ; status=1
fi
if grep -q " GET /production/list.xml.sig " <(awk '{ print " " $6, $7 " " }' "$work/nginx/access.log" | tr -d '"'); then
  echo "The updater fetched the manifest's signature and accepted it with the demo's channel key."
else
  echo "The updater did not fetch the manifest's signature." ; status=1
fi
if grep -q '^launch token valid$' "$work/client-output.txt"; then
  echo "The client accepted its launch token."
else
  echo "The client did not report a valid launch token." ; status=1
fi
exit $status
