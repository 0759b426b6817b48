// kestrel-sim: runs the unmodified Kestrel firmware image on the simulated
// board. A run goes through its stages in order: the command line read
// (options.h), its values checked and its inputs read (run_plan.h), the
// board built with its logs attached (run_outputs.h), the board run (plain,
// under gdb or with a host on its serial line), the outputs written, and
// the verdict (verdict.h).
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "sim/base/duration.h"
#include "sim/cli/options.h"
#include "sim/cli/run_guard.h"
#include "sim/cli/run_outputs.h"
#include "sim/cli/run_plan.h"
#include "sim/cli/verdict.h"
#include "sim/debug/gdb_server.h"
#include "sim/host/serial_link.h"
#include "sim/live/live_main.h"
#include "sim/plot/run_plot.h"
#include "sim/run/scenario_run.h"

namespace {

using namespace kestrel::sim;
using namespace kestrel::sim::cli;

// Lets gdb drive the run from its first instruction until gdb kills the
// target, detaches or the run ends. Throws BadInput when the port cannot be
// served.
RunStand debug_with_gdb(Board& board, Cycles duration, std::uint16_t port) {
  std::unique_ptr<gdb::Connection> connection;
  try {
    gdb::TcpListener listener(port, note);
    note("waiting for gdb on 127.0.0.1:" + std::to_string(port));
    connection = listener.accept();
  } catch (const std::exception& e) {
    throw BadInput(std::string("--gdb: ") + e.what());
  }
  gdb::Session session(board, duration, note);
  gdb::SessionEnd how = gdb::serve(session, *connection);
  if (how == gdb::SessionEnd::Detached || how == gdb::SessionEnd::Disconnected || how == gdb::SessionEnd::Dropped)
    note("gdb detached: the run goes on");
  RunStand stand;
  stand.end = session.run_end();
  stand.killed = how == gdb::SessionEnd::Killed;
  // The gdb session showed the fault report when the run stopped where it ends.
  stand.reported = stand.end == RunEnd::Fault || stand.end == RunEnd::Breakpoint || stand.end == RunEnd::Idle;
  return stand;
}

// Runs from step to step, then to the time limit, or less once the answer
// is known; under gdb first when asked. Steps are carried out even when the
// firmware stopped earlier, on the board as it was left.
RunStand run_board(Board& board, const RunPlan& plan, ScenarioRun& checks) {
  RunStand stand;
  if (plan.gdb_port) stand = debug_with_gdb(board, plan.duration, *plan.gdb_port);
  try {
    // A run that gdb killed stands where it was left, like a stopped firmware.
    RunEnd ran = checks.run(plan.duration, stand.killed ? RunEnd::Idle : stand.end);
    if (!stand.killed) stand.end = ran;
  } catch (const std::exception& e) {
    throw BadInput(e.what());
  }
  return stand;
}

int run(Options& opt) {
  RunPlan plan = plan_run(opt);
  if (opt.live_port) {
    if (plan.coverage) throw BadInput("--coverage counts a run that ends; --live does not end by itself");
    if (!opt.scenario.empty())
      throw BadInput("--live starts from the resting board; record a scenario there instead of giving one");
    return live::serve_live_page(plan.image, plan.board, *opt.live_port,
                                 opt.time ? std::optional<Cycles>(plan.duration) : std::nullopt, note);
  }

  // From here on a signal ends the run cleanly (see the runner below).
  RunGuard guard(plan.max_output, note);
  std::unique_ptr<Board> board;  // declared before the logs, which go first
  StreamedLogs logs(opt);
  board = build_board(plan);
  logs.attach(*board);
  std::unique_ptr<host::LiveSerial> serial;
  if (plan.serial) {
    try {
      plan.serial->wait_for_host();
    } catch (const std::exception& e) {
      throw BadInput(e.what());
    }
    serial = std::make_unique<host::LiveSerial>(*board, *plan.serial, opt.pace, note);
  }
  std::unique_ptr<plot::RunPlot> plot_run;
  if (!opt.plot.empty())
    plot_run = std::make_unique<plot::RunPlot>(*board, plot::LinePatterns{opt.plot_angles}, opt.plot,
                                               plan.board.scenario.name.empty()
                                                   ? std::filesystem::path(opt.firmware).filename().string()
                                                   : plan.board.scenario.name);
  ScenarioRun::Echo echo;
  if (!opt.quiet) echo = [](const std::string& text) { std::cout << text << std::flush; };
  if (plot_run) echo = plot_run->tee(std::move(echo));
  ScenarioRun checks(*board, plan.board.scenario.steps, plan.watch, echo);
  // Board time goes on at the serial line's pace when there is one, in
  // slices between which a signal or an overgrown log may end the run.
  logs.watch_sizes(guard);
  checks.set_runner([&](Cycles until) {
    return guard.run(*board, [&](Cycles to) { return serial ? serial->run_until(to) : board->run_until(to); }, until);
  });

  RunStand stand = run_board(*board, plan, checks);

  if (serial)
    note("serial line: " + std::to_string(serial->bytes_from_host()) + " bytes from the host, " +
         std::to_string(serial->bytes_to_host()) + " to it");
  // The summary goes to stderr; start it on a line of its own.
  const std::string& shown = board->console().transcript();
  if (!opt.quiet && !shown.empty() && shown.back() != '\n') std::cout << '\n';
  std::cout << std::flush;
  std::string ended = describe_end(*board, stand, guard, checks);
  // Output files that did not receive every byte fail the run, and keep
  // whatever was at their path before.
  bool output_failed = !logs.finish(*board, ended);
  int code = summarise(*board, stand, guard, checks);
  if (plot_run && !plot_run->write(checks.outcomes(), note)) output_failed = true;
  if (!write_end_files(opt, *board, plan.coverage.get())) output_failed = true;
  return verdict(opt, *board, stand, guard, checks, code, output_failed, ended);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (std::optional<int> status = parse_command_line(argc, argv, opt)) return *status;
  try {
    return run(opt);
  } catch (const BadInput& e) {
    note(e.what());
    return kBadInput;
  }
}
