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
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
