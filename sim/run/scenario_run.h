// Runs the board through a scenario's steps and the command line's serial
// expectations, ending the run as soon as its answer is known: at once on a
// forbidden text or a wait that timed out, and with success once every
// expected text has appeared and every step is done (only when some text is
// expected; otherwise the run lasts until its limit).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/run/serial_watch.h"

namespace kestrel::sim {

// One verdict for a report: an expectation of the command line or a step.
struct CheckOutcome {
  enum class Verdict { Passed, Failed, Skipped };
  std::string name;     // "expect \"ID is 104\"", "steps[2] expect_pin PA9 high"
  Verdict verdict = Verdict::Passed;
  std::optional<Cycles> at;  // board time the verdict was reached
  std::string message;       // what was seen, or what went wrong
};

class ScenarioRun {
 public:
  using Echo = std::function<void(const std::string& utf8)>;
  // How board time is released: Board::run_until, or a paced front end's.
  using Runner = std::function<RunEnd(Cycles until)>;

  // Installs itself as the console's echo (passing the text on to `echo`
  // when there is one) so that it sees the output as it arrives.
  ScenarioRun(Board& board, std::vector<Step> steps, SerialWatch& watch, Echo echo = {});
  ~ScenarioRun();
  ScenarioRun(const ScenarioRun&) = delete;
  ScenarioRun& operator=(const ScenarioRun&) = delete;

  void set_runner(Runner runner) { runner_ = std::move(runner); }

  // Runs to board time `limit` or less. `end` is how the run stands: with
  // anything but TimeLimit the firmware has stopped already (say a debugger
  // ended it), and the steps are carried out on the board as it was left.
  // Throws for a golden image that cannot be read.
  RunEnd run(Cycles limit, RunEnd end = RunEnd::TimeLimit);

  // Why the run ended before its limit, if it did.
  const std::optional<std::string>& ended_early() const { return ended_early_; }
  // The command line's expectations, then one outcome per step in file order.
  std::vector<CheckOutcome> outcomes() const;

 private:
  void on_output(const std::string& utf8);
  bool answer_known() const;
  // Runs toward `target`; returns early once the answer is known.
  void run_to(Cycles target);
  CheckOutcome wait(const Step& step, Cycles limit);
  CheckOutcome carry_out(const Step& step, Cycles at);
  std::string describe(const Step& step) const;

  Board& board_;
  std::vector<Step> steps_;
  SerialWatch& watch_;
  Echo echo_;
  Runner runner_;
  RunEnd end_ = RunEnd::TimeLimit;
  bool armed_ = false;       // stop the board when the answer is known
  bool steps_done_ = false;  // every step carried out (or given up)
  bool aborted_ = false;     // a wait failed: the steps after it are skipped
  // The wait under way: its text, where in the transcript it began, how far
  // it was searched, and the board time of its match.
  std::optional<std::string> wait_text_;
  std::size_t wait_from_ = 0, wait_scanned_ = 0;
  std::optional<Cycles> wait_match_;
  std::vector<std::optional<CheckOutcome>> step_outcomes_;  // by file index
  std::optional<std::string> ended_early_;
};

}  // namespace kestrel::sim
