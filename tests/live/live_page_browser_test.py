#!/usr/bin/env python3
"""The live page in Debian's headless Chromium, driven through chromedriver.

Opens the page, waits for the firmware's banner on the LCD canvas and the
"ID is 104" line in the console, and checks that the three columns stand side
by side in a 1400 px window. Then a hostile page, served from another loopback
address (127.0.0.2) in another tab, tries everything a page can do to pause
and steer the board: plain and form posts, an event stream, guessed tokens,
reading the page for its token. The board must keep running and the real page
keep the board. The real page then tilts the board to pitch 30 with the
slider, waits for the printed pitch to come within 0.5 degrees of it, shows a
refused input's notice until the next input goes through, resets (the sliders
follow the board), pauses, saves the recording, and replays it with
`kestrel-sim --scenario`: the replay must give the serial bytes and the
screen the live run had when it was saved.

Exit status 77 (skipped) only when Chromium or its driver is not installed.
"""
import argparse
import http.server
import os
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import zlib

SKIP = 77


def decode_png_rgb(data):
    """Pixels of an 8-bit RGB or RGBA PNG (as kestrel-sim writes) as a list of (r, g, b)."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, width = 8, b"", 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and colour in (2, 6) and interlace == 0, "unexpected PNG layout"
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, row = line[0], bytearray(line[1:])
        for i in range(stride):
            a = row[i - channels] if i >= channels else 0
            b = previous[i]
            c = previous[i - channels] if i >= channels else 0
            if kind == 1:
                row[i] = (row[i] + a) & 0xFF
            elif kind == 2:
                row[i] = (row[i] + b) & 0xFF
            elif kind == 3:
                row[i] = (row[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                row[i] = (row[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append(row)
        previous = row
    return [tuple(r[x * channels:x * channels + 3]) for r in rows for x in range(width)], width


def wait_for(what, condition, timeout):
    """Waits until condition() is true; an element it looks for may not be there yet."""
    from selenium.common.exceptions import NoSuchElementException
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            value = condition()
        except NoSuchElementException:
            value = None
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out after %g s waiting for %s" % (timeout, what))


# The hostile page: it knows where kestrel-sim listens (the port is easy to
# guess) and tries what any web page can. Each attempt's outcome goes into
# the page's #log; the title says when it is done.
HOSTILE_PAGE = """<!doctype html><meta charset="utf-8"><title>working</title><pre id="log"></pre>
<iframe name="sink" style="display:none"></iframe>
<form id="form" method="POST" target="sink" action="TARGET/api/speed">
<input name="speed" value="pause"><input name="viewer" value="1"></form>
<script>
const target = "TARGET";
const log = (t) => { document.getElementById("log").textContent += t + "\\n"; };
async function attempt(name, f) {
  try { log(name + ": " + await f()); } catch (e) { log(name + ": refused (" + e + ")"); }
}
(async () => {
  for (const viewer of ["1", "2", "3"]) {
    await attempt("no-cors post, viewer " + viewer, async () => {
      await fetch(target + "/api/speed", { method: "POST", mode: "no-cors", body: new URLSearchParams({ speed: "pause", viewer }) });
      return "sent";
    });
  }
  await attempt("octet-stream post", async () => {
    await fetch(target + "/api/speed", { method: "POST", mode: "no-cors", headers: { "Content-Type": "text/plain" },
                                         body: "speed=pause&viewer=1" });
    return "sent";
  });
  await attempt("post with a guessed token", async () => {
    const r = await fetch(target + "/api/speed", { method: "POST", headers: { "X-Kestrel-Token": "0".repeat(32) },
                                                   body: new URLSearchParams({ speed: "pause", viewer: "1" }) });
    return "status " + r.status;
  });
  await attempt("read the page for its token", async () => {
    const r = await fetch(target + "/");
    return "read " + (await r.text()).length + " bytes";
  });
  await attempt("event stream", () => new Promise((resolve) => {
    const es = new EventSource(target + "/events");
    es.addEventListener("hello", () => { es.close(); resolve("GOT A VIEWER"); });
    es.onerror = () => { es.close(); resolve("refused"); };
  }));
  await attempt("form post", () => new Promise((resolve) => {
    document.querySelector("iframe").onload = () => resolve("submitted");
    document.getElementById("form").submit();
    setTimeout(() => resolve("submitted (no load event)"), 2000);
  }));
  document.title = "done";
})();
</script>
"""


def serve_hostile_page(port_of_sim):
    """Serves HOSTILE_PAGE on 127.0.0.2 (another loopback address, so another
    site to the browser); returns its URL and the server."""
    body = HOSTILE_PAGE.replace("TARGET", "http://127.0.0.1:%d" % port_of_sim).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.2", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return "http://127.0.0.2:%d/" % server.server_address[1], server


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sim", required=True)
    ap.add_argument("--firmware", required=True)
    ap.add_argument("--out", required=True, help="folder for downloads and replay files")
    ap.add_argument("--page-screenshot", required=True, help="PNG of the page as the test leaves it")
    args = ap.parse_args()

    chromium = shutil.which("chromium")
    driver_path = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    if not chromium or not os.access(driver_path, os.X_OK):
        print("SKIPPED: Chromium or chromedriver is not installed (apt-get install chromium chromium-driver)")
        return SKIP
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By

    shutil.rmtree(args.out, ignore_errors=True)
    os.makedirs(args.out)
    downloads = os.path.join(args.out, "downloads")
    os.makedirs(downloads)

    # The banner as the board draws it, from a plain run.
    reference_png = os.path.join(args.out, "reference.png")
    subprocess.run([args.sim, "--quiet", "--time", "3s", "--screenshot", reference_png, args.firmware],
                   check=True, stderr=subprocess.DEVNULL, timeout=30)
    reference, width = decode_png_rgb(open(reference_png, "rb").read())
    banner_rows = 20
    banner = reference[:width * banner_rows]
    assert any(p != (0, 0, 0) for p in banner), "the reference has no banner"

    sim = subprocess.Popen([args.sim, "--live", "0", args.firmware], stderr=subprocess.PIPE, text=True)
    driver = None
    profile = tempfile.mkdtemp(prefix="kestrel-chromium-")
    try:
        line = ""
        deadline = time.monotonic() + 10
        while "live page at" not in line:
            assert time.monotonic() < deadline, "kestrel-sim did not say where the page is"
            if select.select([sim.stderr], [], [], 0.2)[0]:
                line = sim.stderr.readline()
                assert line, "kestrel-sim ended: exit %s" % sim.poll()
        url = re.search(r"http://127\.0\.0\.1:\d+/", line).group(0)

        options = webdriver.ChromeOptions()
        options.binary_location = chromium
        for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
                     "--window-size=1400,900"]:
            options.add_argument(flag)
        # Commands do not wait for pages to load (the hostile page's form post
        # into a frame would hold them): the test waits for what it needs.
        options.page_load_strategy = "none"
        options.add_experimental_option("prefs", {"download.default_directory": downloads,
                                                  "download.prompt_for_download": False})
        driver = webdriver.Chrome(service=Service(driver_path), options=options)
        driver.set_page_load_timeout(15)
        driver.set_script_timeout(15)
        driver.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": downloads})
        driver.get(url)
        wait_for("the first frame", lambda: "board time" in driver.find_element(By.ID, "status").text, 10)
        driver.find_element(By.ID, "speed-max").click()

        def canvas(rows):
            data = driver.execute_script(
                "return Array.from(document.getElementById('lcd').getContext('2d').getImageData(0, 0, 240, %d).data)"
                % rows)
            return [tuple(data[i:i + 3]) for i in range(0, len(data), 4)]

        def console_tail():
            # The end of the console, read in the page (the whole of it grows large at full speed).
            return driver.execute_script("return document.getElementById('console').textContent.slice(-4000)")

        wait_for("the banner on the canvas", lambda: canvas(banner_rows) == banner, 20)
        wait_for("'ID is 104' in the console", lambda: "ID is 104" in console_tail(), 20)

        # At 1400 px the board, the controls and the console stand side by side.
        tops = driver.execute_script(
            "return Array.from(document.querySelector('.row').children).map((e) => e.getBoundingClientRect().top)")
        assert len(tops) == 3 and max(tops) - min(tops) < 1, "the columns wrap at 1400 px: tops %s" % tops

        def board_time():
            return float(re.search(r"board time (\d+\.\d+) s", driver.find_element(By.ID, "status").text).group(1))

        # A hostile page in another tab tries to pause the board.
        port_of_sim = int(re.search(r":(\d+)/", url).group(1))
        hostile_url, hostile_server = serve_hostile_page(port_of_sim)
        real_tab = driver.current_window_handle
        driver.switch_to.new_window("tab")
        driver.get(hostile_url)
        wait_for("the hostile page to finish", lambda: driver.title == "done", 20)
        hostile_log = driver.find_element(By.ID, "log").text
        print("hostile page:\n" + hostile_log)
        driver.close()
        driver.switch_to.window(real_tab)
        driver.execute_cdp_cmd("Page.bringToFront", {})  # a tab in the background is throttled
        hostile_server.shutdown()
        assert "GOT A VIEWER" not in hostile_log, hostile_log
        assert "read the page for its token: refused" in hostile_log, hostile_log
        assert "post with a guessed token: refused" in hostile_log, hostile_log
        # The board runs on at full speed, and the real page still has it.
        before = board_time()
        wait_for("board time to move on", lambda: board_time() > before + 0.5, 10)
        status = driver.find_element(By.ID, "status").text
        assert status.endswith("max"), "the board's speed changed: " + status
        assert driver.find_element(By.ID, "notice").text == "", driver.find_element(By.ID, "notice").text

        # A new run from here keeps the recording (and its replay) short.
        ran = board_time()
        driver.find_element(By.ID, "reset").click()
        wait_for("the new run", lambda: board_time() < ran, 10)
        wait_for("the new run's 'ID is 104'", lambda: "ID is 104" in console_tail(), 30)

        driver.execute_script("""
            const pitch = document.getElementById('pitch');
            pitch.value = 30;
            pitch.dispatchEvent(new Event('input'));
            pitch.dispatchEvent(new Event('change'));""")

        def printed_pitch():
            found = re.findall(r"Pitch is:(-?\d+\.\d+)", console_tail())
            return found and abs(float(found[-1]) - 30) <= 0.5 and float(found[-1])
        pitch = wait_for("a printed pitch within 0.5 of 30", printed_pitch, 20)
        print("printed pitch %.6f" % pitch)

        # The chart draws the printed pitch (its dark blue) and the true one (light blue).
        def chart_pixels(rgb):
            return driver.execute_script("""
                const c = document.getElementById('chart'), d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
                let n = 0;
                for (let i = 0; i < d.length; i += 4)
                  if (d[i] === arguments[0] && d[i + 1] === arguments[1] && d[i + 2] === arguments[2] && d[i + 3] === 255) ++n;
                return n;""", *rgb)
        wait_for("the chart's printed and true pitch",
                 lambda: chart_pixels((0x1f, 0x77, 0xb4)) > 50 and chart_pixels((0xae, 0xc7, 0xe8)) > 50, 20)

        # A refused input says why, until the next input goes through.
        driver.execute_script("post('/api/step', { ms: '0' })")
        wait_for("the refusal's notice", lambda: "step" in driver.find_element(By.ID, "notice").text, 5)
        driver.find_element(By.ID, "speed-max").click()
        wait_for("the notice to clear", lambda: driver.find_element(By.ID, "notice").text == "", 5)

        driver.find_element(By.ID, "speed-pause").click()
        wait_for("the board to pause", lambda: driver.find_element(By.ID, "status").text.endswith("paused"), 5)
        driver.find_element(By.ID, "save").click()
        recording = os.path.join(downloads, "kestrel-recording.yaml")
        wait_for("the downloaded recording", lambda: os.path.exists(recording) and os.path.getsize(recording) > 0, 10)
        token = driver.execute_script("return token")
        live_serial = urllib.request.urlopen(url + "api/recording-serial.bin?token=" + token, timeout=5).read()
        open(os.path.join(args.out, "live-serial.bin"), "wb").write(live_serial)
        live_screen, _ = decode_png_rgb(
            urllib.request.urlopen(url + "api/recording-screen.png?token=" + token, timeout=5).read())
        # The canvas shows the glass as it was saved, once the last frame is in.
        wait_for("the canvas to show the saved screen", lambda: canvas(320) == live_screen, 5)
        driver.save_screenshot(args.page_screenshot)

        replay_serial = os.path.join(args.out, "replay-serial.bin")
        replay_screen = os.path.join(args.out, "replay-screen.png")
        subprocess.run([args.sim, "--quiet", "--scenario", recording, "--serial-log", replay_serial,
                        "--screenshot", replay_screen, args.firmware],
                       check=True, stderr=subprocess.DEVNULL, timeout=120)
        replayed = open(replay_serial, "rb").read()
        assert replayed == live_serial, "the replay's serial bytes differ (%d vs %d bytes)" % (
            len(replayed), len(live_serial))
        assert decode_png_rgb(open(replay_screen, "rb").read())[0] == live_screen, "the replay's screen differs"
        assert b"Pitch is:" in live_serial
        print("replayed %d serial bytes and the screen exactly" % len(replayed))

        # After a reset the sliders show the board as it starts again (flat),
        # not the pitch they were left at.
        assert driver.find_element(By.ID, "pitch").get_attribute("value") == "30"
        driver.find_element(By.ID, "reset").click()
        sliders = lambda: [driver.find_element(By.ID, k).get_attribute("value") for k in ("roll", "pitch", "yaw")]
        wait_for("the sliders to follow the reset", lambda: sliders() == ["0", "0", "0"], 5)
        assert driver.find_element(By.ID, "pitch-value").text == "0°"
    finally:
        if driver:
            driver.quit()
        sim.terminate()
        try:
            status = sim.wait(10)
        except subprocess.TimeoutExpired:
            sim.kill()
            status = "killed"
        shutil.rmtree(profile, ignore_errors=True)
    assert status == 0, "kestrel-sim did not stop cleanly: %s" % status
    return 0


if __name__ == "__main__":
    sys.exit(main())
