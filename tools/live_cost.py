#!/usr/bin/env python3
"""CPU time of kestrel-sim per board second with the live page attached.

Runs `kestrel-sim --live 0 --time T` with headless Chromium showing the page
at the chosen speed (with or without its chart) until the run reaches its time limit, and reads the
simulator's and the browser's CPU time from /proc. For comparison it runs the
same board time without the page (`kestrel-sim --quiet --time T`).

    /usr/bin/python3 tools/live_cost.py --sim build/sim/kestrel-sim \\
        --firmware build/firmware/kestrel.elf --time 20s --speed max [--chart off]
"""
import argparse
import os
import re
import resource
import select
import shutil
import subprocess
import tempfile
import time

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime


def tree_cpu(root):
    """CPU seconds of a process and all its descendants still alive."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                ppid = int(open("/proc/%s/stat" % entry).read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except OSError:
                pass
    total, todo = 0.0, [root]
    while todo:
        pid = todo.pop()
        try:
            total += cpu_seconds(pid)
        except OSError:
            pass
        todo += children.get(pid, [])
    return total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sim", required=True)
    ap.add_argument("--firmware", required=True)
    ap.add_argument("--time", default="20s")
    ap.add_argument("--speed", default="max", choices=["max", "1", "2"])
    ap.add_argument("--chart", default="on", choices=["on", "off"],
                    help="draw the page's chart of printed against true angles (off: ?chart=off)")
    args = ap.parse_args()
    board_s = float(args.time.rstrip("s"))

    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run([args.sim, "--quiet", "--time", args.time, args.firmware], check=True, stderr=subprocess.DEVNULL)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    plain = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)

    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    sim = subprocess.Popen([args.sim, "--live", "0", "--time", args.time, args.firmware],
                           stderr=subprocess.PIPE, text=True)
    line = ""
    while "live page at" not in line:
        select.select([sim.stderr], [], [], 5)
        line = sim.stderr.readline()
    url = re.search(r"http://127\.0\.0\.1:\d+/", line).group(0)
    profile = tempfile.mkdtemp()
    options = webdriver.ChromeOptions()
    for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile]:
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"),
                              options=options)
    try:
        driver.get(url + ("?chart=off" if args.chart == "off" else ""))
        while "board time" not in driver.find_element(By.ID, "status").text:
            time.sleep(0.05)
        driver.find_element(By.ID, "speed-" + args.speed).click()
        start = time.monotonic()
        status = driver.find_element(By.ID, "status").text
        board_at_start = float(re.search(r"board time ([0-9.]+)", status).group(1))
        browser_at_start = tree_cpu(driver.service.process.pid)
        # The chart's own script time: its drawing function, timed in the page.
        driver.execute_script("""
            const draw = drawChart;
            window.chartCost = { n: 0, ms: 0 };
            drawChart = function () { const t = performance.now(); draw(); chartCost.ms += performance.now() - t; ++chartCost.n; };""")
        while not driver.find_element(By.ID, "end").text:
            time.sleep(0.1)
        wall = time.monotonic() - start
        live = cpu_seconds(sim.pid)
        browser = tree_cpu(driver.service.process.pid) - browser_at_start
        chart = driver.execute_script("return chartCost")
    finally:
        driver.quit()
        sim.terminate()
        sim.wait(10)
        shutil.rmtree(profile, ignore_errors=True)
    print("board time %.1f s" % board_s)
    print("without the page: %.3f CPU s, %.4f CPU s per board second" % (plain, plain / board_s))
    print("live page at speed %s, chart %s: kestrel-sim %.3f CPU s, %.4f CPU s per board second (%.1f s wall)" %
          (args.speed, args.chart, live, live / board_s, wall))
    shown = board_s - board_at_start
    print("  headless Chromium showing the page: %.3f CPU s over the last %.1f board s, %.4f per board second" %
          (browser, shown, browser / shown))
    print("  the chart: %d draws, %.1f ms of script, %.2f ms per board second" %
          (chart["n"], chart["ms"], chart["ms"] / shown))


if __name__ == "__main__":
    main()
