#!/usr/bin/env bash
# Firmware coverage of the shipped scenarios, the test suite (its scenario
# files, and every test that boards the firmware through tests/support's
# BoardHarness) and the fault campaigns, run on the simulated board
# (`make coverage`).
# Every run writes an lcov tracefile; lcov adds them up and genhtml turns the
# sum into HTML. Writes under $BUILD/coverage/:
#   runs/*.info                one tracefile per scenario or campaign
#   tests/*.info               one per board of the test suite
#   kestrel.info               their sum
#   html/index.html            the report
#   unreached-functions.txt    functions of the flashed image that no run entered
# Environment: BUILD (build tree), JOBS (threads per campaign), CAMPAIGNS
# (campaign files; default: every file in scenarios/campaigns/ but the
# 1050-case start-up sweep, of which the suite's fixed sample runs instead).
set -euo pipefail

BUILD=${BUILD:-build}
JOBS=${JOBS:-$(nproc)}
SIM=$BUILD/sim/kestrel-sim
CAMPAIGN_TOOL=$BUILD/sim/kestrel-campaign
FIRMWARE=$BUILD/firmware/kestrel.elf
OUT=$(cd "$BUILD" && pwd)/coverage  # absolute: --out-dir places relative paths below itself
if [ -z "${CAMPAIGNS:-}" ]; then
  CAMPAIGNS=$(ls scenarios/campaigns/*.yaml | grep -v '/startup-nack\.yaml$')
fi

fail() {
  echo "coverage: $*" >&2
  exit 1
}
command -v lcov >/dev/null && command -v genhtml >/dev/null || fail "lcov is missing: scripts/install-deps.sh installs it"
[ -x "$SIM" ] && [ -x "$CAMPAIGN_TOOL" ] && [ -f "$FIRMWARE" ] || fail "build first (make build)"

rm -rf "$OUT"
mkdir -p "$OUT/runs" "$OUT/logs" "$OUT/tests"
start=$SECONDS

# A run whose expectations fail (exit 1) or whose firmware faults (2) still
# counts what it executed; bad input (3) or a missing file does not.
check_run() {
  local what=$1 status=$2 info=$3 log=$4
  if [ "$status" -gt 2 ] || [ ! -s "$info" ]; then
    tail -n 5 "$log" >&2
    fail "$what ended with status $status and no coverage (log: $log)"
  fi
}

# Campaigns run side by side (each spreads its cases over JOBS threads),
# the scenario files meanwhile one after another.
pids=()
names=()
for c in $CAMPAIGNS; do
  name=campaign-$(basename "$c" .yaml)
  "$CAMPAIGN_TOOL" run "$c" --firmware "$FIRMWARE" -j "$JOBS" --coverage "$OUT/runs/$name.info" \
    --table "$OUT/logs/$name.table" >"$OUT/logs/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done
for s in scenarios/*.yaml tests/scenarios/*.yaml; do
  name=scenario-$(basename "$s" .yaml)
  status=0
  "$SIM" --quiet --scenario "$s" --coverage "$OUT/runs/$name.info" --out-dir "$OUT/logs/$name" "$FIRMWARE" \
    >"$OUT/logs/$name.log" 2>&1 || status=$?
  check_run "$s" "$status" "$OUT/runs/$name.info" "$OUT/logs/$name.log"
done
# The test suite, each of its boards counted (a failing test still counts
# what it ran; ctest's verdict is in the log).
if ! KESTREL_COVERAGE_DIR="$OUT/tests" ctest --test-dir "$BUILD" -j "$JOBS" >"$OUT/logs/ctest.log" 2>&1; then
  echo "coverage: some tests failed (see $OUT/logs/ctest.log); their coverage counts all the same" >&2
fi
for i in "${!pids[@]}"; do
  status=0
  wait "${pids[$i]}" || status=$?
  # Exit 1: some case was classed as a failure; its coverage counts all the same.
  [ "$status" -le 1 ] || status=3
  check_run "${names[$i]}" "$status" "$OUT/runs/${names[$i]}.info" "$OUT/logs/${names[$i]}.log"
done
echo "coverage: runs took $((SECONDS - start)) s"

# Branch records are kept only when asked for.
rc=(--rc lcov_branch_coverage=1)
args=()
for f in "$OUT"/runs/*.info "$OUT"/tests/*.info; do args+=(-a "$f"); done
lcov -q "${rc[@]}" "${args[@]}" -o "$OUT/kestrel.info" >"$OUT/logs/lcov.log" 2>&1 || {
  cat "$OUT/logs/lcov.log" >&2
  fail "lcov could not add the tracefiles up"
}
genhtml -q --branch-coverage --title "Kestrel firmware" -o "$OUT/html" "$OUT/kestrel.info" >"$OUT/logs/genhtml.log" 2>&1 || {
  cat "$OUT/logs/genhtml.log" >&2
  fail "genhtml failed"
}
lcov "${rc[@]}" --summary "$OUT/kestrel.info" 2>&1 | grep -E '^ +(lines|functions|branches)'

# The flashed image's functions (those of runs/: the test image keeps every
# function, even those the compiler inlined everywhere) that no record of
# the sum entered; the sum has one record per run's test name.
awk '
  /^SF:/ { file = substr($0, 4); sub(".*/firmware/", "firmware/", file) }
  /^FN:/ && FILENAME != ARGV[ARGC - 1] { flashed[file "\t" substr($0, index($0, ",") + 1)] = 1 }
  /^FNDA:/ && FILENAME == ARGV[ARGC - 1] {
    comma = index($0, ","); total[file "\t" substr($0, comma + 1)] += substr($0, 6, comma - 6)
  }
  END { for (k in flashed) if (total[k] == 0) print k }' "$OUT"/runs/*.info "$OUT/kestrel.info" |
  sort >"$OUT/unreached-functions.txt"
echo "coverage: $(wc -l <"$OUT/unreached-functions.txt") functions of the flashed image never entered: $OUT/unreached-functions.txt"
echo "coverage: report in $OUT/html/index.html ($((SECONDS - start)) s in all)"
