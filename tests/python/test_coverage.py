"""Coverage from a scripted run: the board counts what the firmware executes
and writes it as an lcov tracefile."""

import os

import pytest

import kestrel


def lines_of(tracefile, source):
    """{line: count} of one source file's DA records."""
    counts, current = {}, None
    for line in tracefile.splitlines():
        if line.startswith("SF:"):
            current = line[3:]
        elif line.startswith("DA:") and current == source:
            number, count = line[3:].split(",")[:2]
            counts[int(number)] = int(count)
    return counts


def test_sensor_absent_run_covers_the_no_sensor_branch(firmware, tmp_path):
    scenarios = os.environ.get("KESTREL_SCENARIOS", "scenarios")
    board = kestrel.Board(firmware, scenario=os.path.join(scenarios, "sensor-absent.yaml"), coverage=True)
    board.run("1s")
    board.write_coverage(tmp_path / "absent.info")
    text = (tmp_path / "absent.info").read_text()
    main = os.path.join(os.path.dirname(os.path.abspath(scenarios)), "firmware", "User", "main.cpp")
    with open(main, encoding="utf-8") as f:
        red = next(n for n, line in enumerate(f, 1) if "LED_RED;" in line)
    assert text.startswith("TN:sensor_absent\n")
    assert lines_of(text, main)[red] == 1
    assert "/newlib/" not in text
    board.write_coverage(tmp_path / "all.info", all_sources=True)
    assert "/newlib/" in (tmp_path / "all.info").read_text()


def test_coverage_needs_our_engine_and_asking_for_it(firmware, tmp_path):
    with pytest.raises(kestrel.Error, match="only our own engine"):
        kestrel.Board(firmware, engine="unicorn", coverage=True)
    with pytest.raises(kestrel.Error, match="without coverage=True"):
        kestrel.Board(firmware).write_coverage(tmp_path / "none.info")
