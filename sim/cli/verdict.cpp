#include "sim/cli/verdict.h"

#include <filesystem>

#include "sim/base/duration.h"
#include "sim/base/output_file.h"
#include "sim/board/vcd_trace.h"
#include "sim/run/junit.h"

namespace kestrel::sim::cli {
namespace {

std::string led_summary(Board& board) {
  std::string s;
  for (unsigned i = 0; i < 3; ++i) {
    if (i) s += ", ";
    s += board.led(i).colour() + (board.led(i).lit() ? " lit" : " dark");
  }
  return s;
}

}  // namespace

std::string describe_end(Board& board, const RunStand& stand, const RunGuard& guard, const ScenarioRun& checks) {
  std::string when = format_time(board.clock().now());
  if (guard.stop_reason()) return "stopped at " + when + ": " + *guard.stop_reason();
  if (stand.end == RunEnd::TimeLimit)
    return stand.killed ? "gdb ended the run at " + when
           : checks.ended_early() ? "stopped at " + when + ": " + *checks.ended_early()
                                  : "stopped at the time limit, " + when;
  if (stand.end == RunEnd::MainReturned)
    return "main returned " + std::to_string(*board.main_result()) + " at " + format_time(*board.main_returned_at());
  return "the firmware stopped at " + when + " (" + (stand.end == RunEnd::Idle ? "idle" : "fault") + ")";
}

int summarise(Board& board, const RunStand& stand, const RunGuard& guard, const ScenarioRun& checks) {
  int code = kSuccess;
  std::string when = format_time(board.clock().now());
  if (guard.stop_reason()) {
    note(describe_end(board, stand, guard, checks));
    // A signal's conventional status; an overgrown log is an output that
    // could not be written in full.
    code = guard.signal() ? 128 + guard.signal() : kBadInput;
  } else switch (stand.end) {
    case RunEnd::TimeLimit:
      note(describe_end(board, stand, guard, checks));
      break;
    case RunEnd::MainReturned: {
      std::string text = describe_end(board, stand, guard, checks);
      if (board.soc().usart1.transmitting())
        text += "; USART1 still held unsent data at " + when;
      else if (board.clock().now() > *board.main_returned_at())
        text += "; its last serial character left at " + when;
      note(text);
      break;
    }
    case RunEnd::Idle:
      if (!stand.reported) note(board.fault_report());
      break;
    case RunEnd::Fault:
    case RunEnd::Breakpoint:
    case RunEnd::Watchpoint:
    case RunEnd::DataWatch:
      if (!stand.reported) note(board.fault_report());
      code = kFirmwareFault;
      break;
  }
  note("LEDs: " + led_summary(board));
  for (unsigned i = 0; i < 3; ++i) note("LED " + led_timeline_text(board.led(i)));
  note("sensor FIFO overflows: " + std::to_string(board.sensor().fifo_overflows()));
  if (board.timing_checks().mode() != TimingMode::Off)
    for (const std::string& line : board.timing_checks().summary()) note(line);
  note("stack high-water " + std::to_string(board.stack_high_water()) + " of " + std::to_string(board.stack_size()) +
       " bytes, heap high-water " + std::to_string(board.heap_high_water()) + " bytes");
  return code;
}

int verdict(const Options& opt, Board& board, const RunStand& stand, const RunGuard& guard,
            const ScenarioRun& checks, int code, bool output_failed, const std::string& ended) {
  // A log that reached --max-output is an output not written in full.
  if (guard.stop_reason() && !guard.signal()) output_failed = true;
  // --exit-code main: a main that returned non-zero is the run's result for
  // a script (values beyond an exit status's 255 become 255).
  if (opt.exit_code == "main" && code == kSuccess && stand.end == RunEnd::MainReturned && *board.main_result() != 0) {
    int result = *board.main_result();
    code = result > 0 && result <= 255 ? result : 255;
    note("exit status " + std::to_string(code) + ": main's result (--exit-code main)");
  }
  if (output_failed && code == kSuccess) code = kBadInput;
  std::vector<CheckOutcome> outcomes = checks.outcomes();
  if (board.timing_checks().failed())
    outcomes.push_back({"timing checks", CheckOutcome::Verdict::Failed, board.clock().now(),
                        std::to_string(board.timing_checks().total()) +
                            " data-sheet timing violations with --timing-checks fail"});
  for (const auto& o : outcomes) {
    if (o.verdict == CheckOutcome::Verdict::Passed)
      note(o.name.starts_with("steps[") ? o.name + ": " + o.message : o.message);
    if (o.verdict != CheckOutcome::Verdict::Failed) continue;
    note(o.message);
    if (code == kSuccess) code = kExpectationFailed;
  }
  if (!opt.junit.empty()) {
    std::string problem;
    if (code == kFirmwareFault) problem = "the firmware faulted at " + format_time(board.clock().now());
    if (output_failed) problem = "an output file could not be written in full";
    if (guard.stop_reason()) problem = "the run was " + ended;
    std::string suite = board.scenario().name.empty() ? std::filesystem::path(opt.firmware).filename().string()
                                                      : board.scenario().name;
    std::string report = junit_report(suite, outcomes, board.clock().now(), problem);
    try {
      write_file_whole(opt.junit, report);
    } catch (const std::exception& e) {
      note(std::string("--junit: ") + e.what());
      if (code == kSuccess) code = kBadInput;
    }
  }
  return code;
}

}  // namespace kestrel::sim::cli
