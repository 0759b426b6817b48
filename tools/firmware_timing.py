#!/usr/bin/env python3
"""The firmware's timing on the simulated board, cycle model against one
cycle per instruction, as one table.

    python3 tools/firmware_timing.py [BUILD]        (BUILD defaults to build)

Every figure comes from a run of the real image (the demo scenario), so the
table is deterministic for a given build:
  - i2c_Delay and the panel's reset-pulse wait ILI9341_Delay(0xAFF): board
    time of one call by symbol (tests/firmware/timing_figures_test.cpp);
  - SCL: the shortest SCL low and high phases and the highest clock rate
    inside transfers, from a 3 s VCD decoded by sigrok (tools/scl_timing.py);
  - the first "ID is 104" and the first angle line: board time at which the
    text first appears (kestrel-sim --expect);
  - angle lines per second: "Pitch is" lines printed from 4 s to 10 s,
    divided by 6 s;
  - the highest FIFO fill the firmware reads: the largest FIFO_COUNT
    (registers 0x72/0x73) in the 10 s run's two-wire bus log, in the
    measuring loop (from the first angle line on) and before it;
  - data-sheet timing reports of the 10 s run.
Needs sigrok-cli (scripts/install-deps.sh installs it).
"""
import os, re, subprocess, sys, tempfile

build = sys.argv[1] if len(sys.argv) > 1 else "build"
here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(here)
sim = os.path.join(build, "sim", "kestrel-sim")
elf = os.path.join(build, "firmware", "kestrel.elf")
scenario = os.path.join(root, "scenarios", "demo.yaml")
figures_test = os.path.join(build, "tests", "firmware", "firmware_timing_figures_test")
for f in (sim, elf, figures_test):
    if not os.path.exists(f):
        sys.exit(f"firmware_timing: {f} is missing: build first (make build)")
work = tempfile.mkdtemp(prefix="firmware-timing-")


def run(mode, *args):
    cmd = [sim, "--quiet", "--scenario", scenario, "--cycle-model", mode, *args, elf]
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode not in (0, 1):
        sys.exit(f"firmware_timing: {' '.join(cmd)} failed ({r.returncode}):\n{r.stderr}")
    return r.stderr


def first_seen(mode, text):
    err = run(mode, "--time", "10s", "--expect", text)
    m = re.search(r'expected serial text "[^"]*" seen at ([0-9.]+) s', err)
    return float(m[1]) if m else None


def count_lines(path, text):
    with open(path, "rb") as f:
        return f.read().count(text.encode())


# The counted waits, called by symbol.
waits = {}
out = subprocess.run([figures_test], capture_output=True, text=True).stdout
for m in re.finditer(r"figure (\w+): cycle model (\d+) cycles = ([^,]+), one cycle per instruction (\d+) cycles = (.+)", out):
    waits[m[1]] = {"on": f"{m[3]} ({m[2]} cycles)", "off": f"{m[5]} ({m[4]} cycles)"}
if len(waits) != 2:
    sys.exit("firmware_timing: the timing figures test printed no figures:\n" + out)

rows = {}
for mode in ("on", "off"):
    r = rows[mode] = {}
    vcd = os.path.join(work, f"demo-{mode}.vcd")
    run(mode, "--time", "3s", "--vcd", vcd)
    scl = subprocess.run([sys.executable, os.path.join(here, "scl_timing.py"), vcd], capture_output=True, text=True,
                         check=True).stdout
    os.remove(vcd)
    m = re.search(r"shortest tLOW (\d+) ns, shortest tHIGH (\d+) ns", scl)
    r["tlow_thigh"] = f"{m[1]} / {m[2]} ns"
    m = re.search(r"= ([0-9.]+) kHz", scl)
    r["scl"] = f"{m[1]} kHz"

    serial4, serial10, bus = (os.path.join(work, f"{n}-{mode}") for n in ("serial4", "serial10", "bus"))
    run(mode, "--time", "4s", "--serial-log", serial4)
    err = run(mode, "--time", "10s", "--serial-log", serial10, "--bus-log", bus)
    lines = count_lines(serial10, "Pitch is") - count_lines(serial4, "Pitch is")
    r["lines"] = f"{lines / 6:.1f}"
    r["id"] = f"{first_seen(mode, 'ID is 104'):.3f} s"
    angle_at = first_seen(mode, "Pitch is")
    r["angle"] = f"{angle_at:.3f} s"
    # FIFO_COUNT reads: during start-up (the self-test's raw captures) and in
    # the measuring loop (DMP packets), from the first angle line on.
    reads = [(float(t), int(a, 16) << 8 | int(b, 16)) for t, a, b in re.findall(
        r"([0-9.]+) s  S 0xD0\+ 0x72\+ Sr 0xD1\+ \[0x([0-9A-F]{2})\]\+ \[0x([0-9A-F]{2})\]", open(bus).read())]
    loop = [n for t, n in reads if t >= angle_at]
    start = [n for t, n in reads if t < angle_at]
    r["fifo"] = f"{max(loop)} bytes ({len(loop)} reads)" if loop else "no FIFO_COUNT read"
    r["fifo_start"] = f"{max(start)} bytes ({len(start)} reads)" if start else "no FIFO_COUNT read"
    m = re.search(r"timing: (\d+) data-sheet timing violations", err)
    r["timing"] = m[1] if m else ("0" if "timing: no data-sheet timing violations" in err else "?")
    r["i2c"] = waits["i2c_Delay"][mode]
    r["panel"] = waits["ILI9341_Delay"][mode]

labels = [
    ("i2c", "i2c_Delay"),
    ("panel", "ILI9341_Delay(0xAFF)"),
    ("scl", "SCL, highest clock rate"),
    ("tlow_thigh", "shortest tLOW / tHIGH"),
    ("lines", "angle lines per second (4-10 s)"),
    ("fifo", "highest FIFO fill read, measuring loop"),
    ("fifo_start", "highest FIFO fill read, start-up"),
    ("id", 'first "ID is 104"'),
    ("angle", "first angle line"),
    ("timing", "data-sheet timing reports (10 s)"),
]
print("| figure | cycle model | one cycle per instruction |")
print("|---|---|---|")
for key, label in labels:
    print(f"| {label} | {rows['on'][key]} | {rows['off'][key]} |")
