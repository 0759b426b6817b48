#!/usr/bin/env bash
# Installs the Debian packages that building and testing Kestrel need.
# Does nothing when everything is already there.
set -euo pipefail

packages=(
  cmake make g++ pkg-config
  gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
  libunicorn-dev libcapstone-dev libgtest-dev libgmock-dev libbenchmark-dev
  libpng-dev libyaml-cpp-dev libcli11-dev nlohmann-json3-dev
  unifont
  gdb-multiarch
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
