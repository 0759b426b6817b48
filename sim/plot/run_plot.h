// A plot of one kestrel-sim run (--plot FILE): fed the console's output as the
// run goes, written when it has ended, with marks at the scenario's faults,
// its steps and the firmware's messages.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/run/scenario_run.h"
#include "sim/plot/series.h"

namespace kestrel::sim::plot {

// Marks at the steps a run carried out, where their verdicts were reached.
std::vector<Mark> step_marks(const std::vector<CheckOutcome>& outcomes);

// Throws std::invalid_argument naming `option` when `pattern` is not a
// regular expression with three capture groups (pitch, roll, yaw).
void check_angle_pattern(const std::string& option, const std::string& pattern);

class RunPlot {
 public:
  using Echo = std::function<void(const std::string& utf8)>;
  // Watches `board`'s faults (and its bus, for a fault at a transfer: after
  // any bus log sink already set). `patterns` must have passed
  // check_angle_pattern; `path` check_plot_path.
  RunPlot(Board& board, const LinePatterns& patterns, std::string path, std::string title);
  // An echo for the console that feeds the plot, then `next` (if any).
  Echo tee(Echo next);
  // The run's series as it stands: steps marked from `outcomes`.
  Series series(const std::vector<CheckOutcome>& outcomes) const;
  // Writes the plot; returns false, having told `note` why, when it cannot.
  bool write(const std::vector<CheckOutcome>& outcomes, const std::function<void(const std::string&)>& note) const;

 private:
  Board& board_;
  Recorder recorder_;
  std::string path_, title_;
};

}  // namespace kestrel::sim::plot
