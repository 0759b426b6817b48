#!/usr/bin/env bash
# Installs the Debian packages that building and testing Kestrel need, and
# the tools the README's commands use (flashing a board, decoding traces,
# debugging).
# Does nothing when everything is already there.
set -euo pipefail

packages=(
  cmake make ninja-build g++ pkg-config
  gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
  libunicorn-dev libcapstone-dev libgtest-dev libgmock-dev libbenchmark-dev
  libpng-dev libyaml-cpp-dev libcli11-dev libdw-dev libcpp-httplib-dev nlohmann-json3-dev
  chromium chromium-driver python3-selenium
  unifont
  libxml2-utils
  gdb-multiarch stlink-tools openocd sigrok-cli
  qemu-system-arm
  lrzsz
)

# One query for all of them: this runs before every `make run`.
installed=" $(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null |
              awk '$2 == "installed" { printf "%s ", $1 }')"
missing=()
for p in "${packages[@]}"; do
  [[ "$installed" == *" $p "* ]] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
