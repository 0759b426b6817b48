#include "sim/campaign/runner.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "sim/board/board.h"
#include "sim/campaign/html_report.h"
#include "sim/coverage/coverage.h"
#include "sim/plot/figure.h"
#include "sim/plot/series.h"
#include "sim/run/scenario_run.h"

namespace kestrel::sim::campaign {

Observation run_case(const ElfImage& image, const Campaign& campaign, const Case& c, CoverageCounts* coverage,
                     const std::string& html_dir) {
  BoardOptions options;
  options.scenario = c.scenario;
  Board board(image, options);
  board.cpu().set_coverage(coverage);
  Observation o;
  o.serial = SerialScan(campaign.serial);
  std::optional<plot::Recorder> plot;
  if (!html_dir.empty()) {
    plot.emplace(plot::LinePatterns{campaign.serial.angles});
    plot->add_faults(board.scenario().faults);
    plot->watch_bus(board);
  }
  board.observe_serial([&o, &plot](std::uint8_t byte, std::uint32_t, Cycles end) {
    o.serial.feed(byte, end);
    if (plot) plot->feed_byte(byte, end);
  });
  // The scenario's steps, as kestrel-sim carries them out; the serial line is
  // judged by the classes, so nothing is expected of it here.
  SerialWatch nothing_expected;
  ScenarioRun steps(board, c.scenario.steps, nothing_expected);
  o.end = steps.run(campaign.time);
  // A wait that failed ends the steps early; the case still runs its whole
  // time, so that every case is judged over the same stretch.
  if (o.end == RunEnd::TimeLimit && board.clock().now() < campaign.time) o.end = board.run_until(campaign.time);
  for (const CheckOutcome& step : steps.outcomes())
    if (step.verdict == CheckOutcome::Verdict::Failed) o.failed_steps.push_back(step.message);
  o.ended_at = board.clock().now();
  board.cpu().set_coverage(nullptr);
  if (plot) {
    std::string title = std::string("#").append(std::to_string(c.index)) + " " + c.label;
    plot::Series s = plot->finish(board.world(), o.ended_at, title);
    write_case_files(html_dir, c.index, board, plot::to_svg(plot::layout(s)));
  }
  if (o.end == RunEnd::Fault) {
    std::string report = board.fault_report();
    o.fault = report.substr(0, report.find('\n'));
  }
  return o;
}

std::vector<CaseResult> run_cases(const ElfImage& image, const Campaign& campaign,
                                  const std::vector<std::size_t>& indices, unsigned jobs, const ProgressFn& on_done,
                                  CoverageCounts* coverage, const std::string& html_dir) {
  std::vector<CaseResult> results(indices.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex lock;  // guards progress, error and the progress calls
  Progress progress;
  progress.total = indices.size();
  std::exception_ptr error;

  auto work = [&] {
    for (;;) {
      std::size_t slot = next++;
      if (slot >= indices.size() || stop) return;
      try {
        Case c = campaign.at(indices[slot]);
        std::optional<CoverageCounts> counted;
        if (coverage)
          counted = CoverageCounts{coverage->base, coverage->size, std::vector<std::uint64_t>(coverage->size / 2),
                                   std::vector<std::uint64_t>(coverage->size / 2)};
        results[slot] = make_result(c, run_case(image, campaign, c, counted ? &*counted : nullptr, html_dir),
                                    campaign.expectation(c.index));
        std::lock_guard<std::mutex> g(lock);
        if (counted) coverage::add(*coverage, *counted);
        ++progress.done;
        ++progress.counts[static_cast<int>(results[slot].cls)];
        if (on_done) on_done(results[slot], progress);
      } catch (...) {
        std::lock_guard<std::mutex> g(lock);
        if (!error) error = std::current_exception();
        stop = true;
        return;
      }
    }
  };
  jobs = std::max(1u, std::min<unsigned>(jobs, static_cast<unsigned>(std::max<std::size_t>(1, indices.size()))));
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < jobs; ++i) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  if (error) std::rethrow_exception(error);
  return results;
}

}  // namespace kestrel::sim::campaign
