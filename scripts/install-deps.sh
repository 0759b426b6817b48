#!/usr/bin/env bash
# Installs the Debian packages that building and testing Kestrel need, and
# the tools the README's commands use (flashing a board, decoding traces,
# debugging).
# Does nothing when everything is already there; otherwise it says what it
# installs, and a failure names the step and carries apt's own words.
set -uo pipefail

packages=(
  cmake make ninja-build g++ pkg-config
  gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
  libunicorn-dev libcapstone-dev libgtest-dev libgmock-dev libbenchmark-dev
  libxbyak-dev libpng-dev libyaml-cpp-dev libcli11-dev libdw-dev libcpp-httplib-dev nlohmann-json3-dev
  chromium chromium-driver python3-selenium
  python3-dev pybind11-dev python3-numpy python3-pytest
  unifont
  libxml2-utils
  gdb-multiarch stlink-tools openocd sigrok-cli
  qemu-system-arm
  lrzsz
  lcov
)

fail() {
  echo "install-deps: $*" >&2
  exit 1
}

# One query for all of them: this runs before every `make run`. dpkg-query
# exits non-zero when any package has never been installed, which on a new
# machine is all of them; what it does print is still the answer, so its
# status is not a failure here.
installed=" $(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null |
              awk '$2 == "installed" { printf "%s ", $1 }') "
missing=()
for p in "${packages[@]}"; do
  [[ "$installed" == *" $p "* ]] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${#missing[@]} Debian package(s): ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || fail "not root and no sudo: install as root: apt-get install ${missing[*]}"
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive

log=$(mktemp)
trap 'rm -f "$log"' EXIT
echo "install-deps: apt-get update"
"${sudo[@]}" apt-get update -qq >"$log" 2>&1 ||
  fail "apt-get update failed (exit $?):"$'\n'"$(tail -n 20 "$log")"
echo "install-deps: apt-get install (this can take a few minutes)"
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >"$log" 2>&1 ||
  fail "apt-get install failed (exit $?):"$'\n'"$(tail -n 20 "$log")"
echo "install-deps: done"
