#include "sim/cli/run_plan.h"

#include <filesystem>
#include <iostream>

#include "sim/base/duration.h"
#include "sim/base/input_file.h"
#include "sim/base/output_file.h"
#include "sim/plot/run_plot.h"
#include "sim/run/input_checks.h"
#include "sim/cli/run_guard.h"

namespace kestrel::sim::cli {
namespace {

// With --out-dir, every file the run writes that is not given as an absolute
// path goes to that folder (made if missing): the step screenshots, which
// otherwise go beside the scenario, and the relative output options.
void place_outputs(Options& opt, Scenario& scenario) {
  if (opt.out_dir.empty()) return;
  std::filesystem::path dir(opt.out_dir);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw std::runtime_error("--out-dir: cannot make " + opt.out_dir + ": " + ec.message());
  auto place = [&](std::string& path) {
    if (!path.empty() && std::filesystem::path(path).is_relative()) path = (dir / path).string();
  };
  for (std::string* path :
       {&opt.serial_log, &opt.screenshot, &opt.bus_log, &opt.vcd, &opt.junit, &opt.flash_image_out, &opt.coverage,
        &opt.plot})
    place(*path);
  for (Step& step : scenario.steps)
    if (!step.screenshot_name.empty() && std::filesystem::path(step.screenshot_name).is_relative())
      step.screenshot = (dir / step.screenshot_name).string();
}

// Everything the run will read or write, checked before the first
// instruction: a run that cannot deliver its results is refused at once.
void check_files(const Options& opt, const Scenario& scenario) {
  if (!opt.glyph_image.empty()) check_input_file(opt.glyph_image, "glyph image", kMaxGlyphImageBytes);
  for (const Step& step : scenario.steps) {
    if (!step.screenshot.empty()) check_output_path("step screenshot", step.screenshot);
    if (!step.compare.empty()) check_golden(step.compare);
  }
  if (!opt.screenshot.empty()) check_output_path("--screenshot", opt.screenshot);
  if (!opt.serial_log.empty()) check_output_path("--serial-log", opt.serial_log);
  if (!opt.bus_log.empty()) check_output_path("--bus-log", opt.bus_log);
  if (!opt.vcd.empty()) check_output_path("--vcd", opt.vcd);
  if (!opt.junit.empty()) check_output_path("--junit", opt.junit);
  if (!opt.flash_image_out.empty()) check_output_path("--flash-image-out", opt.flash_image_out);
  if (!opt.plot.empty()) {
    plot::check_plot_path("--plot", opt.plot);
    plot::check_angle_pattern("--plot-angles", opt.plot_angles);
  }
}

Cycles checked_duration(const std::string& option, const std::string& text, const char* examples) {
  std::string why;
  std::optional<Cycles> t = parse_duration(text, &why);
  if (!t) throw BadInput(option + ": '" + text + "' is not a duration: " + why + " (" + examples + ")");
  return *t;
}

// Without --glyph-image the flash holds the image this build generated, if
// it is still there; otherwise it stays erased and every Chinese glyph
// draws as a solid block, which the user is told.
void choose_glyph_image(const Options& opt, BoardOptions& board) {
  board.glyph_image = opt.glyph_image;
  if (opt.glyph_image.empty()) {
    if (std::filesystem::is_regular_file(KESTREL_DEFAULT_GLYPH_IMAGE))
      board.glyph_image = KESTREL_DEFAULT_GLYPH_IMAGE;
    else
      note(std::string("the glyph flash is erased: no --glyph-image, and the build's glyph image ") +
           KESTREL_DEFAULT_GLYPH_IMAGE + " is missing; Chinese glyphs draw as solid blocks");
  }
  if (board.scenario.flash_erased())
    note("the glyph flash is erased (flash_erased fault): Chinese glyphs draw as solid blocks");
  else if (!board.glyph_image.empty()) {
    std::error_code ec;
    auto bytes = std::filesystem::file_size(board.glyph_image, ec);
    if (std::string text = glyph_coverage(board.glyph_image, ec ? 0 : bytes); !text.empty()) note(text);
  }
}

}  // namespace

RunPlan plan_run(Options& opt) {
  RunPlan plan;
  std::optional<Cycles> duration;
  if (opt.time)
    duration = checked_duration("--time", *opt.time,
                                "digits, an optional fraction and s, ms, us or ns, up to 24 hours: 500ms, 10s, 2.5s");
  if (!opt.max_output.empty() && !(plan.max_output = parse_size(opt.max_output)))
    throw BadInput("--max-output: '" + opt.max_output +
                   "' is not a size (bytes above 0, or with K, M or G: 64K, 500M, 2G)");
  if (opt.gdb_port && !(plan.gdb_port = parse_port(*opt.gdb_port)))
    throw BadInput("--gdb: '" + *opt.gdb_port + "' is not a port (a decimal number from 1 to 65535)");

  if (!opt.serial.empty() && plan.gdb_port) throw BadInput("--serial and --gdb cannot be used together");
  if (!opt.serial.empty()) {
    try {
      host::LiveSerial::check_pace(opt.pace);
      plan.serial = host::SerialEndpoint::open(opt.serial, note);
    } catch (const std::exception& e) {
      throw BadInput(e.what());
    }
  }
  Cycles after = opt.after.empty() ? 0 : checked_duration("--after", opt.after, "500ms, 10s, 2.5s");
  try {
    for (const auto& t : opt.expect) plan.watch.add(SerialWatch::Kind::Expect, false, t, after);
    for (const auto& t : opt.expect_regex) plan.watch.add(SerialWatch::Kind::Expect, true, t, after);
    plan.watch.add_values(opt.expect_value);
    for (const auto& t : opt.forbid) plan.watch.add(SerialWatch::Kind::Forbid, false, t);
    for (const auto& t : opt.forbid_regex) plan.watch.add(SerialWatch::Kind::Forbid, true, t);

    check_input_file(opt.firmware, "firmware file", kMaxElfBytes);
    plan.image = ElfImage::load(opt.firmware);
    plan.board.scenario = opt.scenario.empty() ? resting_board_scenario() : load_scenario(opt.scenario);
    place_outputs(opt, plan.board.scenario);
    check_files(opt, plan.board.scenario);
    if (!opt.coverage.empty())
      plan.coverage = std::make_unique<coverage::CoverageFile>(
          "--coverage", opt.coverage, opt.firmware,
          coverage::TracefileOptions{plan.board.scenario.name, opt.coverage_all});
  } catch (const std::exception& e) {
    throw BadInput(e.what());
  }
  if (!duration) duration = plan.board.scenario.duration;
  plan.duration = duration ? *duration : *parse_duration(kDefaultTime);
  plan.board.skip_delay_loops = !opt.run_delay_loops;
  plan.board.engine = opt.engine == "unicorn" ? EngineKind::Unicorn : EngineKind::Own;
  plan.board.cycle_model = opt.cycle_model == "on";
  if (!opt.timing_checks.empty()) plan.board.timing_checks = parse_timing_mode(opt.timing_checks);
  choose_glyph_image(opt, plan.board);
  return plan;
}

std::unique_ptr<Board> build_board(const RunPlan& plan) {
  std::unique_ptr<Board> board;
  try {
    board = std::make_unique<Board>(plan.image, plan.board);
    if (plan.coverage) plan.coverage->attach(board->cpu());
  } catch (const std::exception& e) {
    throw BadInput(e.what());
  }
  board->reporter().set_sink([](const Report& r) {
    std::cerr << "kestrel-sim: [" << format_time(r.when) << "] " << r.source << ": " << r.message << "\n";
  });
  board->timing_checks().set_sink([](const std::string& line) { note(line); });
  return board;
}

}  // namespace kestrel::sim::cli
