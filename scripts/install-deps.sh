#!/bin/sh
# Installs the Debian packages the build and tests need (lists in
# scripts/packages.d/*.txt, one package per line, # comments) when some are
# missing; each argument names an extra list in scripts/packages.d/optional/
# (for example `bench`). Runs apt only as root; otherwise it names what is
# missing.
set -e
here=$(dirname "$0")
lists="$here/packages.d/*.txt"
for extra in "$@"; do lists="$lists $here/packages.d/optional/$extra.txt"; done
# shellcheck disable=SC2086
wanted=$(cat $lists 2>/dev/null | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing=""
for pkg in $wanted; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $pkg"
  fi
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  echo "installing Debian packages:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing
else
  echo "missing Debian packages (run as root to install):$missing" >&2
fi
