"""The kestrel module on the real firmware image: board time, motion, faults,
screen, LEDs and pins, and errors as Python exceptions."""

import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import zlib

import pytest

import kestrel
from conftest import PITCH, last_angles


def test_a_tilt_mid_run_shows_in_the_printed_pitch(board):
    board.run("1s")
    assert abs(last_angles(board)[0]) < 1, "level before the turn"
    start = board.time
    end = board.hand_turn(0, 30, 0, over="1s")
    assert end == pytest.approx(start + 1, abs=1e-5)
    board.run(0.5)
    # Mid-turn the firmware prints a pitch on its way, not yet 30.
    assert 5 < last_angles(board)[0] < 25
    board.run("2.5s")
    pitch, roll, yaw = last_angles(board)
    assert pitch == pytest.approx(30, abs=1)
    assert roll == pytest.approx(0, abs=1) and yaw == pytest.approx(0, abs=1)


def test_series_are_the_printed_lines_against_the_truth_with_marks(board, tmp_path):
    import numpy
    board.hand_turn(0, 30, 0, over="1s")
    board.run("2s")
    board.add_fault("fifo_corruption", until=board.time + 0.5)
    fault_at = board.time
    board.run("2s")
    s = board.series()
    printed = [[float(v) for v in m.groups()] for m in PITCH.finditer(board.serial_text())]
    assert s.printed.shape == (len(printed), 3) and s.t.shape == (len(printed),)
    assert numpy.array_equal(s.printed, numpy.array(printed))
    assert numpy.all(numpy.diff(s.t) > 0) and s.t[-1] <= board.time
    assert s.truth[-1] == pytest.approx([30, 0, 0], abs=1e-6)
    assert numpy.allclose(s.error, s.printed - s.truth, atol=1e-9)
    # The fault where it was added, and the firmware's notice after it.
    faults = [m for m in s.marks if m[1] == "fault"]
    assert len(faults) == 1 and faults[0][0] == pytest.approx(fault_at, abs=2e-6)
    assert any(kind == "message" and text.startswith("no fresh angles") and t > fault_at for t, kind, text in s.marks)
    board.plot(tmp_path / "run.svg")
    assert 'class="mark fault"' in (tmp_path / "run.svg").read_text()
    with pytest.raises(kestrel.Error, match=r"must end in .svg or .png"):
        board.plot(tmp_path / "run.gif")


def test_run_until_returns_the_match_and_board_time(board):
    before = board.time
    match = board.run_until(regex=r"Pitch is:(-?[0-9.]+)", timeout="1s")
    assert float(match.group(1)) == pytest.approx(0, abs=1)
    assert board.time > before, "a new line, not one printed before the call"
    at = board.run_until(text="Yaw is:", timeout="1s")
    assert before < at <= board.time
    # A run split into calls computes what one call does: same bytes.
    other = kestrel.Board(os.environ.get("KESTREL_FIRMWARE", "build/firmware/kestrel.elf"))
    other.run(board.time)
    assert other.serial() == board.serial()
    with pytest.raises(kestrel.ExpectationFailed, match=r"text 'never printed' not seen within 0.200000 s"):
        board.run_until(text="never printed", timeout="200ms")
    # A failed wait is an AssertionError too: pytest reports it as a failed check.
    assert issubclass(kestrel.ExpectationFailed, AssertionError)


def test_faults_serial_and_what_the_board_shows(firmware, tmp_path):
    absent = kestrel.Board(firmware)
    absent.add_fault("sensor_absent")
    assert absent.run("3s") == "main_returned"
    assert absent.led("red") and not absent.led("green")
    assert absent.pin("PB5") == "low" and absent.pin("PA9") == "high"
    assert "没有" in absent.serial_text()
    assert b"\xc3\xbb\xd3\xd0" in absent.serial(), "the raw bytes are GBK"

    screen = absent.screen()
    assert screen.shape == (320, 240, 3) and screen.dtype.name == "uint8"
    assert screen.any(), "the firmware drew on the panel"
    shot = tmp_path / "screen.png"
    absent.screenshot(shot)
    assert _png_rgb(shot) == screen.tobytes()

    # Faults at a time strike now or when `at` says; power-on faults are
    # refused once the board has run.
    running = kestrel.Board(firmware)
    running.run("1s")
    running.add_fault("flash_dead")
    running.add_fault("sda_stuck_low", at=1.25)  # seconds, as well as "1250ms"
    running.send_serial("hello")
    running.run("500ms")
    assert running.pin("PB7") == "low", "SDA held low from 1.25 s"
    running.run("3ms")  # a few bus transfers later
    assert running.pin("PB7") == "low", "SDA still held low"
    with pytest.raises(kestrel.Error, match="sensor_absent shapes the board from power-on"):
        running.add_fault("sensor_absent")
    with pytest.raises(kestrel.Error, match=r"unknown fault kind 'flash_gone' \(known: sensor_absent"):
        running.add_fault("flash_gone")
    with pytest.raises(kestrel.Error, match=r"unknown key 'when' in faults\[0\] \(known keys: kind, at\)"):
        running.add_fault("flash_dead", when="1s")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda fw: kestrel.Board("/no/such.elf"), "/no/such.elf"),
        (lambda fw: kestrel.Board(fw, scenario="/no/such.yaml"), "/no/such.yaml"),
        (lambda fw: kestrel.Board(fw, engine="qemu"), "'qemu' is not an engine"),
        (lambda fw: kestrel.Board(fw).run("2 s"), r"'2 s' is not a duration"),
        (lambda fw: kestrel.Board(fw).run(-1), "is not a duration"),
        (lambda fw: kestrel.Board(fw).led("white"), "'white' is not an LED"),
        (lambda fw: kestrel.Board(fw).pin("PH1"), "'PH1' is not a pin name"),
        (lambda fw: kestrel.Board(fw).hand_turn(0, 400, 0), "between -360 and 360"),
        (lambda fw: kestrel.Board(fw).tap(axis="w"), "axis is x, y or z, not 'w'"),
    ],
)
def test_bad_input_raises_kestrel_error_with_the_command_lines_words(firmware, call, message):
    with pytest.raises(kestrel.Error, match=message):
        call(firmware)


def test_a_scenario_file_and_its_bad_key(firmware, tmp_path):
    bad = tmp_path / "bad.yaml"
    bad.write_text("motion:\n  - { at: 0s, pich: 3 }\n")
    with pytest.raises(kestrel.Error, match=r"bad.yaml:2:15: unknown key 'pich' in motion\[0\]"):
        kestrel.Board(firmware, scenario=bad)
    good = tmp_path / "tilted.yaml"
    good.write_text("sensor: { mounting: { yaw: 180 } }\nmotion:\n  - { at: 0s, roll: -20 }\n")
    b = kestrel.Board(firmware, scenario=good)
    b.run("3s")
    assert last_angles(b)[1] == pytest.approx(-20, abs=1)


# The false pass a plain regex gave: the board ends at 45 degrees, and prints
# 30 on its way there. A value checked at a time, or a regex counted only
# after the turn, tells them apart (kestrel-sim, as CI runs it).
TILT_45 = os.path.join(os.path.dirname(__file__), "..", "scenarios", "tilt-45.yaml")


@pytest.mark.parametrize(
    "args, code, said",
    [
        (["--expect-regex", r"^Pitch is:30\."], 0, "expected serial text matching"),
        (["--expect-regex", r"^Pitch is:30\.", "--after", "5500ms"], 1, "not seen by"),
        (["--expect-value", "Pitch is:(-?[0-9.]+)", "30", "1"], 1, "is not 30 within 1"),
        (["--expect-value", "Pitch is:(-?[0-9.]+)", "45", "1"], 0, "is 45 within 1"),
        (["--expect-value", "Pitch is:(-?[0-9.]+)", "45", "1", "--expect-value", "Yaw is:(-?[0-9.]+)", "9", "1"], 1,
         "is not 9 within 1"),
        (["--expect-value", "Pitch is:(-?[0-9.]+)", "45"], 3, "three values each time"),
    ],
)
def test_values_checked_in_time_on_the_command_line(firmware, tmp_path, args, code, said):
    r = _sim(firmware, tmp_path, ["--scenario", TILT_45, *args])
    assert r.returncode == code, r.stderr
    assert said in r.stderr


def test_expect_value_step_fails_near_30_and_passes_near_45(firmware, tmp_path):
    for near, code in ((30, 1), (45, 0)):
        scenario = tmp_path / f"near-{near}.yaml"
        scenario.write_text(
            "sensor: { mounting: { yaw: 180 } }\n"
            "motion:\n  - { at: 0s, pitch: 0 }\n  - { at: 2s, pitch: 0 }\n  - { at: 3s, pitch: 45 }\n"
            "steps:\n"
            # 30 degrees pass by just after 2.6 s: checked then, 30 is right.
            "  - { at: 2700ms, expect_value: { regex: 'Pitch is:(-?[0-9.]+)', near: 30, within: 3 } }\n"
            f"  - {{ at: 4s, expect_value: {{ regex: 'Pitch is:(-?[0-9.]+),Roll', group: 1, near: {near}, within: 1 }} }}\n"
        )
        r = _sim(firmware, tmp_path, ["--time", "4500ms", "--scenario", str(scenario)])
        assert r.returncode == code, r.stderr
        assert "steps[0] expect_value" in r.stderr


GOLDEN = os.path.join(os.path.dirname(__file__), "..", "firmware", "golden", "sensor_absent.png")


def test_a_failed_screen_comparison_leaves_a_diff_image(firmware, tmp_path):
    # The board with its sensor shows angles, not the sensor-absent screen.
    def run(compare):
        scenario = tmp_path / "screen.yaml"
        scenario.write_text(f"steps:\n  - {{ at: 2s, screenshot: shot.png, compare: {compare} }}\n")
        return _sim(firmware, tmp_path, ["--time", "2s", "--scenario", str(scenario)])

    out = tmp_path / "out"
    r = run(f"'{GOLDEN}'")
    assert r.returncode == 1, r.stderr
    assert re.search(r"[0-9]+ pixels differ from .*sensor_absent.png, within x [0-9]+\.\.[0-9]+, y [0-9]+\.\.[0-9]+ .*; "
                     r"the differences in red: .*shot.diff.png", r.stderr), r.stderr
    assert (out / "shot.png").is_file() and (out / "shot.diff.png").is_file()
    assert not (tmp_path / "shot.png").exists(), "--out-dir holds the step screenshot"

    (out / "shot.diff.png").unlink()
    r = run(f"{{ golden: '{GOLDEN}', masks: [[0, 0, 240, 320]] }}")
    assert r.returncode == 0, r.stderr
    assert not (out / "shot.diff.png").exists()


def test_a_fault_under_gdb_is_reported_once_and_the_board_takes_monitor_commands(firmware, tmp_path):
    gdb = shutil.which("gdb-multiarch")
    if not gdb:
        pytest.skip("gdb-multiarch is not installed (scripts/install-deps.sh)")
    with socket.socket() as s:  # a free loopback port for the stub
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    sim = subprocess.Popen(
        [os.environ.get("KESTREL_SIM", "build/sim/kestrel-sim"), "--quiet", "--gdb", str(port), "--time", "3s", firmware],
        stderr=subprocess.PIPE, text=True)
    try:
        assert "waiting for gdb" in sim.stderr.readline()
        # A jump to where nothing is mapped: the instruction fetch faults.
        r = subprocess.run(
            [gdb, "-batch", "-nx", firmware, "-ex", f"target remote 127.0.0.1:{port}", "-ex", "break main",
             "-ex", "continue", "-ex", "monitor tilt 0 30 0 1s", "-ex", "set var $pc = 0x30000001", "-ex", "continue",
             "-ex", "kill"],
            capture_output=True, text=True, timeout=60)
        assert "the board turns to roll 0 pitch 30 yaw 0" in r.stdout + r.stderr, r.stdout + r.stderr
        report = sim.communicate(timeout=60)[1]
    finally:
        sim.kill()
    assert sim.returncode == 2, report
    assert report.count("firmware fault at") == 1, report
    assert report.count("stacked frame") == 1, report


def test_the_readme_example_runs(firmware, tmp_path):
    readme = open(os.path.join(os.path.dirname(__file__), "..", "..", "python", "README.md"), encoding="utf-8").read()
    example = readme.split("```python\n", 1)[1].split("```", 1)[0]
    assert 'FIRMWARE = "build/firmware/kestrel.elf"' in example
    test = tmp_path / "test_example.py"
    test.write_text(example.replace('"build/firmware/kestrel.elf"', repr(os.path.abspath(firmware))), encoding="utf-8")
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--rootdir", str(tmp_path),
                        str(test)], capture_output=True, text=True, timeout=120, cwd=tmp_path,
                       env=dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(kestrel.__file__))))
    assert r.returncode == 0, r.stdout + r.stderr
    assert "2 passed" in r.stdout


def _sim(firmware, tmp_path, args):
    sim = os.environ.get("KESTREL_SIM", "build/sim/kestrel-sim")
    return subprocess.run(
        [sim, "--quiet", "--out-dir", str(tmp_path / "out"), *args, firmware],
        capture_output=True, text=True, timeout=60,
    )


def _png_rgb(path):
    """The pixels of an 8-bit RGB PNG without interlacing, as bytes (the
    screenshots' form), read with zlib alone."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert (depth, colour) == (8, 2)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw, stride, out, prev = zlib.decompress(idat), width * 3, bytearray(), bytearray(width * 3)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 3] if i >= 3 else 0
            b, c = prev[i], prev[i - 3] if i >= 3 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        out += line
        prev = line
    return bytes(out)
