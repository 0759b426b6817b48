#!/usr/bin/env bash
# Speed of three Cortex-M3 instruction engines on the compute image
# (tools/lockstep/compute_image): our ARMv7-M engine, Unicorn, and QEMU's
# lm3s6965evb.
#
#   bench/engine_mips.sh [build-dir]
#
# Method: wall time of whole runs (best of 3) of two builds of the same
# program, compute.elf and compute-bench.elf, which differ only in the
# number of rounds; MIPS = (instructions_big - instructions_small) /
# (time_big - time_small), so process start, image loading and translation
# warm-up cancel out. Instruction counts are our engine's retired count,
# the architectural one: IT instructions and guarded instructions whose
# condition fails retire too. Unicorn's code hook (shown for comparison)
# is not called for IT instructions, so it counts fewer. QEMU runs
# without -icount (its fastest mode). All three must print the same.
set -euo pipefail
build=${1:-build}
dir=$build/tools/lockstep/compute_image
runner=$build/tools/lockstep/kestrel-semihost
qemu=(qemu-system-arm -M lm3s6965evb -cpu cortex-m3 -nographic -monitor none -serial none
      -chardev stdio,id=semihosting -semihosting-config enable=on,target=native,chardev=semihosting)

count() {  # instructions retired by our engine; Unicorn's hook count beside it
  local own uc
  own=$("$runner" --engine own --stats "$1" 2>&1 >/dev/null | sed -n 's/.*, \([0-9]*\) instructions.*/\1/p')
  uc=$("$runner" --engine unicorn --count --stats "$1" 2>&1 >/dev/null | sed -n 's/.*, \([0-9]*\) instructions.*/\1/p')
  echo "$(basename "$1"): $own instructions (Unicorn's code hook: $uc)" >&2
  echo "$own"
}

best_of_3() {  # seconds of the fastest of three runs of "$@"
  local best=""
  for _ in 1 2 3; do
    local t0 t1
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s%N)
    best=$(awk -v a="$best" -v b="$(( t1 - t0 ))" 'BEGIN { print (a == "" || b < a) ? b : a }')
  done
  awk -v ns="$best" 'BEGIN { printf "%.4f\n", ns / 1e9 }'
}

for f in compute compute-bench; do
  ref=$("$runner" --engine unicorn "$dir/$f.elf")
  [ "$("$runner" --engine own "$dir/$f.elf")" = "$ref" ] || { echo "$f: our engine prints something else" >&2; exit 1; }
  [ "$("${qemu[@]}" -kernel "$dir/$f.elf" 2>/dev/null)" = "$ref" ] || { echo "$f: QEMU prints something else" >&2; exit 1; }
done

n_small=$(count "$dir/compute.elf")
n_big=$(count "$dir/compute-bench.elf")
printf "%-8s %10s %10s %12s %14s\n" engine "small s" "big s" "MIPS (diff)" "MIPS (big run)"
for engine in own unicorn qemu; do
  if [ "$engine" = qemu ]; then
    t_small=$(best_of_3 "${qemu[@]}" -kernel "$dir/compute.elf")
    t_big=$(best_of_3 "${qemu[@]}" -kernel "$dir/compute-bench.elf")
  else
    t_small=$(best_of_3 "$runner" --engine "$engine" "$dir/compute.elf")
    t_big=$(best_of_3 "$runner" --engine "$engine" "$dir/compute-bench.elf")
  fi
  awk -v e="$engine" -v ns="$n_small" -v nb="$n_big" -v ts="$t_small" -v tb="$t_big" \
    'BEGIN { printf "%-8s %10.3f %10.3f %12.1f %14.1f\n", e, ts, tb, (nb - ns) / (tb - ts) / 1e6, nb / tb / 1e6 }'
done
