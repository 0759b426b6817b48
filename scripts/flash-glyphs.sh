#!/usr/bin/env bash
# Puts the glyph store into the SPI flash of a real board, through the debug
# serial port: writes kestrel-loader with the ST-LINK, sends the store with
# YMODEM (lrzsz's sb), waits for the loader's verdict, then writes kestrel
# back. Called by `make flash-glyphs PORT=/dev/ttyUSB0`.
#
#   BUILD     build tree (default build)
#   PORT      the board's serial port (default /dev/ttyUSB0)
#   ST_FLASH  the ST-LINK writer (default st-flash)
set -euo pipefail

build=${BUILD:-build}
port=${PORT:-/dev/ttyUSB0}
st_flash=${ST_FLASH:-st-flash}
store=$build/glyphs/gb2312_16x16_store.bin

for f in "$build/firmware/kestrel-loader.bin" "$build/firmware/kestrel.bin" "$store"; do
  [ -f "$f" ] || { echo "flash-glyphs: $f is missing: run make build first" >&2; exit 1; }
done
[ -e "$port" ] || { echo "flash-glyphs: no serial port $port (set PORT=...)" >&2; exit 1; }
command -v sb >/dev/null || { echo "flash-glyphs: sb not found: install lrzsz (scripts/install-deps.sh)" >&2; exit 1; }

# The port is opened before the loader starts, so that nothing it sends is lost.
stty -F "$port" 115200 cs8 -cstopb -parenb raw -echo
exec 3<>"$port"
"$st_flash" --reset write "$build/firmware/kestrel-loader.bin" 0x08000000
echo "flash-glyphs: sending $store ($(stat -c %s "$store") bytes) over $port"
sb -k "$store" <&3 >&3
verdict=$(timeout 30 grep -a -m1 -E "kestrel-loader: (done|.*FAILED)" <&3 || true)
case "$verdict" in
  *done*) echo "flash-glyphs: ${verdict%$'\r'}" ;;
  *) echo "flash-glyphs: the loader did not report success (${verdict:-no answer}); kestrel is not written back" >&2
     exit 1 ;;
esac
exec 3<&-
"$st_flash" --reset write "$build/firmware/kestrel.bin" 0x08000000
