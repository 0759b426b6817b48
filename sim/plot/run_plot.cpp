#include "sim/plot/run_plot.h"

namespace kestrel::sim::plot {

std::vector<Mark> step_marks(const std::vector<CheckOutcome>& outcomes) {
  std::vector<Mark> marks;
  for (const CheckOutcome& o : outcomes) {
    if (!o.name.starts_with("steps[") || !o.at) continue;
    std::string text = o.name;
    if (o.verdict == CheckOutcome::Verdict::Failed) text += " (failed)";
    marks.push_back({Mark::Kind::Step, *o.at, text});
  }
  return marks;
}

RunPlot::RunPlot(Board& board, const LinePatterns& patterns) : board_(board), recorder_(patterns) {
  recorder_.add_faults(board.scenario().faults);
  recorder_.watch_bus(board);
}

RunPlot::Echo RunPlot::tee(Echo next) {
  return [this, next = std::move(next)](const std::string& utf8) {
    recorder_.feed_text(utf8, board_.console().last_byte_at());
    if (next) next(utf8);
  };
}

Series RunPlot::series(const std::vector<CheckOutcome>& outcomes, const std::string& title) const {
  Recorder r = recorder_;
  for (Mark& m : step_marks(outcomes)) r.add_mark(std::move(m));
  return r.finish(board_.world(), board_.clock().now(), title);
}

}  // namespace kestrel::sim::plot
