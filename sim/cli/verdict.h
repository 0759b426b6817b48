// The last stage of a kestrel-sim run: how it ended, in words; what the
// board shows at its end; the exit status; the JUnit report.
#pragma once

#include <string>

#include "sim/board/board.h"
#include "sim/cli/options.h"
#include "sim/cli/run_guard.h"
#include "sim/run/scenario_run.h"

namespace kestrel::sim::cli {

// How the run stands when board time has stopped.
struct RunStand {
  RunEnd end = RunEnd::TimeLimit;
  bool killed = false;    // gdb ended the run where it stood
  bool reported = false;  // the gdb session showed the fault report already
};

// How the run ended, for the summary and the last line of the bus log and
// the VCD: "stopped at the time limit, 10.000000 s", "main returned 0 at ...".
std::string describe_end(Board& board, const RunStand& stand, const RunGuard& guard, const ScenarioRun& checks);

// Says how the run ended (with the fault report when there was a fault and
// gdb did not show it) and what the board shows at its end: LEDs, sensor
// FIFO overflows, timing checks, stack and heap. Returns the exit status so
// far: kSuccess, kFirmwareFault, or a signal's or --max-output's.
int summarise(Board& board, const RunStand& stand, const RunGuard& guard, const ScenarioRun& checks);

// The exit status from what `summarise` gave (`code`), --exit-code main,
// outputs not written in full, and the verdicts of the expectations and the
// steps (each said); writes the JUnit report when asked.
int verdict(const Options& opt, Board& board, const RunStand& stand, const RunGuard& guard,
            const ScenarioRun& checks, int code, bool output_failed, const std::string& ended);

}  // namespace kestrel::sim::cli
