#!/usr/bin/env bash
# Installs the Debian packages vedevo needs that are missing:
#   ./scripts/deps.sh        to build and run it (packages.txt)
#   ./scripts/deps.sh image  also to build the container image (packages-image.txt)
#   ./scripts/deps.sh test   also for the tests (packages-test.txt, and the
#                            image's, which the tests build)
# The daemons among the tests' packages are started only by the tests, with
# their own configurations: their system services are neither started nor
# left enabled.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lists=("$here/packages.txt")
case "${1:-}" in
  "") ;;
  image) lists+=("$here/packages-image.txt") ;;
  test) lists+=("$here/packages-test.txt" "$here/packages-image.txt") ;;
  *)
    echo "usage: $0 [image|test]" >&2
    exit 2
    ;;
esac
missing=()
while read -r pkg; do
  [[ -z "$pkg" || "$pkg" == \#* ]] && continue
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done < <(cat "${lists[@]}")
((${#missing[@]})) || exit 0

echo "installing: ${missing[*]}" >&2
sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
$sudo apt-get update -qq
# No service starts while the packages are installed.
if [[ ! -e /usr/sbin/policy-rc.d ]]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
  $sudo chmod +x /usr/sbin/policy-rc.d
  trap '$sudo rm -f /usr/sbin/policy-rc.d' EXIT
fi
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
# Debian enables a daemon's unit as its package is installed, so that it
# would start at the next boot: undo that for the ones installed here (and
# stop them, should one have started after all).
declare -A units_of=([nginx]=nginx.service [squid]=squid.service [prometheus]=prometheus.service
  [podman]="podman.socket podman.service podman-restart.service podman-auto-update.timer podman-auto-update.service")
for pkg in "${missing[@]}"; do
  units=${units_of[$pkg]:-}
  [[ -n "$units" ]] || continue
  if [[ -d /run/systemd/system ]]; then
    $sudo systemctl disable --now --quiet $units
  else
    $sudo systemctl disable --quiet $units  # no systemd running: their links only
  fi
done
