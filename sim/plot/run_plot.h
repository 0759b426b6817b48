// A plot of one kestrel-sim run (--plot FILE): fed the console's output as the
// run goes, written when it has ended, with marks at the scenario's faults,
// its steps and the firmware's messages.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/cli/scenario_run.h"
#include "sim/plot/series.h"

namespace kestrel::sim::plot {

// Marks at the steps a run carried out, where their verdicts were reached.
std::vector<Mark> step_marks(const std::vector<CheckOutcome>& outcomes);

class RunPlot {
 public:
  using Echo = std::function<void(const std::string& utf8)>;
  // Watches `board`'s faults (and its bus, for a fault at a transfer: after
  // any bus log sink already set). Throws std::regex_error for a pattern
  // that does not compile.
  RunPlot(Board& board, const LinePatterns& patterns);
  // An echo for the console that feeds the plot, then `next` (if any).
  Echo tee(Echo next);
  // The run's series as it stands: steps marked from `outcomes`.
  Series series(const std::vector<CheckOutcome>& outcomes, const std::string& title) const;

 private:
  Board& board_;
  Recorder recorder_;
};

}  // namespace kestrel::sim::plot
