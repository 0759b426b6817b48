/*
 * Feeds a Recorder with console text and bus traffic while a board runs, then turns what it
 * gathered into a plot file. The constructor hands over the scenario's faults before hooking the
 * bus, because watch_bus() returns at once when no transfer fault is known. The echo from tee()
 * and the bus sink point into this object, so it must stay in place while either can still be
 * called.
 */
#include "sim/plot/run_plot.h"

#include <regex>
#include <stdexcept>

#include "sim/plot/figure.h"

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

void check_angle_pattern(const std::string& option, const std::string& pattern) {
  unsigned groups = 0;
  try {
    groups = static_cast<unsigned>(std::regex(pattern, std::regex::ECMAScript).mark_count());
  } catch (const std::regex_error& e) {
    throw std::invalid_argument(option + ": '" + pattern + "' is not a regular expression: " + e.what());
  }
  // mark_count() leaves out (?:...) groups, so the default pattern, with its two optional
  // wrappers, counts exactly 3.
  if (groups < 3) throw std::invalid_argument(option + ": '" + pattern + "' needs 3 capture groups (pitch, roll, yaw)");
}

RunPlot::RunPlot(Board& board, const LinePatterns& patterns, std::string path, std::string title)
    : board_(board), recorder_(patterns), path_(std::move(path)), title_(std::move(title)) {
  recorder_.add_faults(board.scenario().faults);
  recorder_.watch_bus(board);
}

RunPlot::Echo RunPlot::tee(Echo next) {
  return [this, next = std::move(next)](const std::string& utf8) {
    recorder_.feed_text(utf8, board_.console().last_byte_at());
    if (next) next(utf8);
  };
}

Series RunPlot::series(const std::vector<CheckOutcome>& outcomes) const {
  // A copy takes the step marks, so a second call does not add them twice.
  Recorder r = recorder_;
  for (Mark& m : step_marks(outcomes)) r.add_mark(std::move(m));
  return r.finish(board_.world(), board_.clock().now(), title_);
}

bool RunPlot::write(const std::vector<CheckOutcome>& outcomes,
                    const std::function<void(const std::string&)>& note) const {
  try {
    write_plot("--plot", path_, series(outcomes));
  } catch (const std::exception& e) {
    note(e.what());
    return false;
  }
  note("plot saved to " + path_);
  return true;
}

}  // namespace kestrel::sim::plot
