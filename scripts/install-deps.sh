#!/usr/bin/env bash
# Installs every Debian package in debian-packages.txt that is missing.
# Idempotent: with everything present it only checks.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t wanted < <(grep -Ev '^\s*(#|$)' "$here/debian-packages.txt")
missing=()
# npm fetches the bundled fonts at build time. Debian's package is `npm`; a
# machine whose Node.js comes from elsewhere already has one, and Debian's
# package would conflict with that Node.js.
command -v npm >/dev/null 2>&1 || wanted+=(npm)
for p in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq "${missing[@]}"
