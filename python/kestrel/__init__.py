"""Run the Kestrel firmware on the simulated board from Python.

    import kestrel
    board = kestrel.Board("build/firmware/kestrel.elf")
    board.run_until(text="Pitch is:", timeout="5s")
    board.hand_turn(0, 30, 0, over="1s")
    board.run("3s")
    assert board.led("green")

Board time is virtual: a script decides when it runs and what happens at
which board time, and the run is the same every time. See python/README.md.
"""

import math
import os
import re

from ._kestrel import (
    CORE_HZ,
    SCREEN_HEIGHT,
    SCREEN_WIDTH,
    Error,
    ExpectationFailed,
    FirmwareFault,
    format_time,
    parse_duration,
)
from . import _kestrel

__all__ = ["Board", "Error", "ExpectationFailed", "FirmwareFault", "to_cycles"]

# Fields of add_fault() that are times: given as seconds or as duration text.
_TIME_FIELDS = ("at", "until")


def to_cycles(value):
    """Board time in core cycles for '500ms', '2.5s' (the scenario files'
    grammar) or a number of seconds."""
    if isinstance(value, str):
        return parse_duration(value)
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise Error(f"expected a duration such as '500ms' or a number of seconds, got {value!r}")
    if not math.isfinite(value) or value < 0:
        raise Error(f"{value!r} is not a duration: a number of seconds is finite and not negative")
    if value > 0 and round(value * CORE_HZ) == 0:
        raise Error(f"{value!r} is not a duration: shorter than one core cycle")
    # Through the grammar, for its check of the upper limit.
    return parse_duration(_cycles_text(round(value * CORE_HZ)))


def _cycles_text(cycles):
    """Core cycles as duration text that reads back to exactly them:
    nanoseconds with three decimals (a cycle is 13.9 ns)."""
    thousandths = (cycles * 2 * 1_000_000_000_000 // CORE_HZ + 1) // 2
    return f"{thousandths // 1000}.{thousandths % 1000:03d}ns"


def _yaml_scalar(value):
    """A keyword argument of add_fault() as a YAML scalar."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return repr(value)
    text = str(value)
    return "'" + text.replace("'", "''") + "'"


class Board:
    """One simulated Kestrel board running a firmware image (ELF).

    scenario:    a scenario file (YAML; see scenarios/README.md) for the
                 motion, sensor set-up, faults and serial input from power-on;
                 without one the board lies flat and still. Its steps are
                 kestrel-sim's checks and are not carried out here.
    glyph_image: contents of the glyph flash; default: the build's image.
    engine:      "own" (default) or "unicorn" (the reference engine).
    coverage:    count the firmware instructions the board executes, for
                 write_coverage() (our own engine only).
    """

    def __init__(self, elf, scenario=None, glyph_image=None, engine="own", coverage=False):
        self._board = _kestrel.Board(
            os.fspath(elf),
            None if scenario is None else os.fspath(scenario),
            None if glyph_image is None else os.fspath(glyph_image),
            engine,
            bool(coverage),
        )

    def write_coverage(self, path, all_sources=False):
        """Writes the firmware's line, function and branch coverage of
        everything run so far as an lcov tracefile (merge files with
        `lcov -a`). all_sources: also the C library's and the compiler's
        sources. Needs Board(..., coverage=True)."""
        self._board.write_coverage(os.fspath(path), bool(all_sources))

    @property
    def time(self):
        """The board time in seconds."""
        return self._board.now() / CORE_HZ

    def run(self, duration):
        """Runs for a duration ('500ms' or seconds). Returns how the run
        stands: 'time_limit', 'main_returned' or 'idle'; a firmware fault
        raises FirmwareFault with the fault report."""
        return self._board.run_until(self._board.now() + to_cycles(duration))

    def run_until(self, text=None, regex=None, timeout="10s"):
        """Runs until the console shows `text` (anywhere in what arrives from
        now on) or a line matching `regex` (Python's re, searched in each
        completed line), or until `timeout` of board time has passed.

        Returns the re.Match of the line for `regex`, else the board time in
        seconds at which `text` appeared. Raises ExpectationFailed when the
        timeout comes first."""
        if (text is None) == (regex is None):
            raise Error("run_until: give either text or regex")
        if text is not None and not text:
            raise Error("run_until: the text is empty")
        start = self._board.now()
        deadline = start + to_cycles(timeout)
        found = []
        predicate = None
        if regex is not None:
            pattern = re.compile(regex)

            def predicate(line):
                m = pattern.search(line)
                if m:
                    found.append(m)
                return m is not None

        at = self._board.run_until_output(deadline, text, predicate)
        if at is None:
            what = f"text {text!r}" if text is not None else f"a line matching {regex!r}"
            raise ExpectationFailed(
                f"{what} not seen within {format_time(deadline - start)} "
                f"(waited from {format_time(start)} to {format_time(self._board.now())})"
            )
        return found[0] if regex is not None else at / CORE_HZ

    def serial(self):
        """Every byte the console received, as sent (GBK)."""
        return self._board.serial()

    def serial_text(self):
        """The console's output decoded from GBK."""
        return self._board.serial_text()

    def screen(self):
        """The LCD as the screenshots show it: a height x width x 3 numpy
        array of 8-bit RGB (bytes in that order without numpy)."""
        data = self._board.screen_rgb()
        try:
            import numpy
        except ImportError:
            return data
        return numpy.frombuffer(data, dtype=numpy.uint8).reshape(SCREEN_HEIGHT, SCREEN_WIDTH, 3)

    def screenshot(self, path):
        """Saves the LCD as a PNG."""
        self._board.screenshot(os.fspath(path))

    def led(self, name):
        """True while the 'red', 'green' or 'blue' LED is lit."""
        return self._board.led(name)

    def pin(self, name):
        """The level on a pin ('PA9'): 'high', 'low', 'floating' or 'unknown'."""
        return self._board.pin(name)

    def hand_turn(self, roll, pitch, yaw, over=None, rate_dps=90.0):
        """Turns the board from where it rests to (roll, pitch, yaw) degrees,
        starting now (or when the motion given so far ends), about a fixed
        axis: in `over` of board time when given, else at `rate_dps`.
        Returns the board time in seconds at which the turn ends; the board
        does not run here."""
        end = self._board.hand_turn(roll, pitch, yaw, None if over is None else to_cycles(over), rate_dps)
        return end / CORE_HZ

    def tap(self, axis="z", direction="up", strength_g=2.0, duration="10ms"):
        """A knock on the board now, along a board axis ('x', 'y', 'z')."""
        self._board.tap(axis, direction, strength_g, to_cycles(duration))

    def add_fault(self, kind, **fields):
        """A fault with the scenario's kinds and keys, e.g.
        add_fault('flash_dead', at='2s') or add_fault('sensor_absent').
        Faults that strike at a time (flash_dead, sda_stuck_low) strike now
        unless `at` says otherwise; the others shape the board from power-on
        and are taken only before the first run."""
        if not isinstance(kind, str):
            raise Error(f"add_fault: {kind!r} is not a fault kind")
        pairs = []
        for key, value in fields.items():
            if key in _TIME_FIELDS and not isinstance(value, str):
                value = _cycles_text(to_cycles(value))
            pairs.append((key, _yaml_scalar(value)))
        self._board.add_fault(kind, pairs)

    def send_serial(self, data):
        """Bytes (or text, sent as GBK) that start to arrive on PA10 now."""
        if isinstance(data, str):
            data = data.encode("gbk")
        self._board.send_serial(bytes(data))

    def fault_report(self):
        """Registers, symbol and stack of the stop, as kestrel-sim prints them."""
        return self._board.fault_report()

    def stack_high_water(self):
        """Deepest stack use so far, in bytes."""
        return self._board.stack_high_water()

    def fifo_overflows(self):
        """How often the sensor's FIFO overflowed so far."""
        return self._board.fifo_overflows()

