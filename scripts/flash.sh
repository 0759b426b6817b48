#!/usr/bin/env bash
# Writes the Kestrel firmware to a real board through its ST-LINK, verifies
# what was written, and starts it. Says plainly when no probe answers.
#
#   scripts/flash.sh st-flash BIN   stlink-tools: writes the raw image at the start of flash
#                                   (st-flash reads it back after writing and fails on a mismatch)
#   scripts/flash.sh openocd ELF    OpenOCD with its stock ST-LINK interface and STM32F1 target
#                                   scripts: program, verify against the ELF, reset
set -uo pipefail

probe=${1:-}
image=${2:-}
if [ -z "$probe" ] || [ -z "$image" ]; then
  echo "usage: $0 st-flash|openocd IMAGE" >&2
  exit 2
fi
if [ ! -f "$image" ]; then
  echo "flash: $image does not exist: build it first (make build)" >&2
  exit 2
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT

no_board() {
  echo "flash: no board found: no ST-LINK probe answered. Connect the board's ST-LINK by USB" \
       "(on Linux the udev rules of stlink-tools or openocd give access without root) and try again." >&2
  exit 1
}

case "$probe" in
  st-flash)
    command -v st-flash >/dev/null || { echo "flash: st-flash is missing: run scripts/install-deps.sh" >&2; exit 2; }
    st-flash --reset write "$image" 0x08000000 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
    grep -q "Couldn't find any ST-Link" "$log" && no_board
    if [ "$status" -ne 0 ] || ! grep -q "verified" "$log"; then
      echo "flash: st-flash failed (status $status): the board does not hold a verified image" >&2
      exit 1
    fi
    ;;
  openocd)
    command -v openocd >/dev/null || { echo "flash: openocd is missing: run scripts/install-deps.sh" >&2; exit 2; }
    openocd -f interface/stlink.cfg -f target/stm32f1x.cfg -c "program $image verify reset exit" 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
    grep -qE "open failed|unable to find a matching CMSIS-DAP|No ST-Link|couldn't find" "$log" && no_board
    if [ "$status" -ne 0 ] || ! grep -q "Verified OK" "$log"; then
      echo "flash: openocd failed (status $status): the board does not hold a verified image" >&2
      exit 1
    fi
    ;;
  *)
    echo "flash: unknown probe tool '$probe' (st-flash or openocd)" >&2
    exit 2
    ;;
esac
echo "flash: $image written, verified and started"
