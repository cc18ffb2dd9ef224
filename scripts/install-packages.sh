#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/packages/*.txt (or the lists
# named as arguments) that are not installed yet: one apt-get update, then one
# apt-get install.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
lists=("$@")
if [ ${#lists[@]} -eq 0 ]; then lists=("$here"/packages/*.txt); fi
missing=()
for pkg in $(sed -e 's/#.*//' "${lists[@]}" | tr -s ' \n' '\n' | sort -u); do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

# A fresh machine often runs an install of its own in the background (unattended
# upgrades, a provisioning agent). apt-get then fails at once on the package
# manager's lock; instead we wait for it, up to CORVANE_APT_LOCK_WAIT seconds
# (default 600) in all: apt's own lock timeout where it has one, and a retry for
# the locks it does not wait on.
lock_wait="${CORVANE_APT_LOCK_WAIT:-600}"
deadline=$(( $(date +%s) + lock_wait ))
apt_waiting_for_lock() {
  local log status remaining
  log="$(mktemp)"
  while :; do
    remaining=$(( deadline - $(date +%s) ))
    if [ "$remaining" -lt 0 ]; then remaining=0; fi
    status=0
    "$@" -o DPkg::Lock::Timeout="$remaining" 2> >(tee "$log" >&2) || status=$?
    wait  # for tee
    if [ "$status" -eq 0 ]; then rm -f "$log"; return 0; fi
    if ! grep -qiE 'could not get lock|unable to acquire|is another process using it' "$log" ||
       [ "$(date +%s)" -ge "$deadline" ]; then
      rm -f "$log"
      return "$status"
    fi
    echo "Waiting for the package manager's lock..." >&2
    sleep 5
  done
}

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  apt_waiting_for_lock "${sudo_cmd[@]}" apt-get update -qq
  apt_waiting_for_lock "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    --no-install-recommends "${missing[@]}"
fi
