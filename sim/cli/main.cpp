// kestrel-sim: runs the unmodified Kestrel firmware image on the simulated board.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/base/duration.h"
#include "sim/base/input_file.h"
#include "sim/base/output_file.h"
#include "sim/board/board.h"
#include "sim/board/vcd_trace.h"
#include "sim/debug/gdb_server.h"
#include "sim/run/input_checks.h"
#include "sim/devices/ili9341/png.h"
#include "sim/host/serial_link.h"
#include "sim/run/junit.h"
#include "sim/cli/run_guard.h"
#include "sim/run/scenario_run.h"
#include "sim/run/serial_watch.h"
#include "sim/live/live_main.h"

namespace {

using namespace kestrel::sim;

// Exit codes, distinct for scripts and CI. A run ended by SIGINT or SIGTERM
// exits with 128 + the signal's number (130, 143), as a shell reports it.
enum Exit : int {
  kSuccess = 0,
  kExpectationFailed = 1,
  kFirmwareFault = 2,
  kBadInput = 3,
};

// Run length without --time and without a scenario `duration`.
constexpr const char* kDefaultTime = "10s";

struct Options {
  std::string firmware;
  std::optional<std::string> time;  // else the scenario's duration, else kDefaultTime
  std::string scenario;
  std::string serial_log;
  std::string screenshot;
  std::string glyph_image;
  std::string bus_log;
  std::string vcd;
  std::vector<std::string> expect;
  std::vector<std::string> forbid;
  std::vector<std::string> expect_regex;
  std::vector<std::string> forbid_regex;
  std::string after;  // --expect and --expect-regex count only matches from then on
  std::vector<std::string> expect_value;  // REGEX NEAR WITHIN, three at a time
  std::string out_dir;  // where relative output paths go, step screenshots included
  std::string junit;
  bool quiet = false;
  bool run_delay_loops = false;
  std::string engine = "own";
  std::string cycle_model = "on";
  std::string timing_checks;  // off, warn, fail; empty: the scenario's, else warn
  std::optional<std::string> gdb_port;  // checked by parse_port (given empty: refused)
  std::string serial;      // live serial line: tcp:PORT, pty, stdio
  double pace = 1.0;       // with --serial: board seconds per wall second at most (0: no limit)
  std::string flash_image_out;
  std::string max_output;          // checked by cli::parse_size
  std::string exit_code = "run";   // "main": main's non-zero result is the exit status
  std::optional<int> live_port;  // --live: serve the live page
};

void note(const std::string& text) { std::cerr << "kestrel-sim: " << text << "\n"; }

std::string led_summary(Board& board) {
  std::string s;
  for (unsigned i = 0; i < 3; ++i) {
    if (i) s += ", ";
    s += board.led(i).colour() + (board.led(i).lit() ? " lit" : " dark");
  }
  return s;
}

// Lets gdb drive the run from its first instruction until gdb kills the
// target, detaches or the run ends. Returns how the run stands, or nothing
// when the port cannot be served.
std::optional<RunEnd> debug_with_gdb(Board& board, Cycles duration, std::uint16_t port, bool& killed) {
  std::unique_ptr<gdb::Connection> connection;
  try {
    gdb::TcpListener listener(port, note);
    note("waiting for gdb on 127.0.0.1:" + std::to_string(port));
    connection = listener.accept();
  } catch (const std::exception& e) {
    note(std::string("--gdb: ") + e.what());
    return std::nullopt;
  }
  gdb::Session session(board, duration, note);
  gdb::SessionEnd how = gdb::serve(session, *connection);
  killed = how == gdb::SessionEnd::Killed;
  if (how == gdb::SessionEnd::Detached || how == gdb::SessionEnd::Disconnected || how == gdb::SessionEnd::Dropped)
    note("gdb detached: the run goes on");
  return session.run_end();
}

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
  for (std::string* path : {&opt.serial_log, &opt.screenshot, &opt.bus_log, &opt.vcd, &opt.junit, &opt.flash_image_out})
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
}

// A file written whole at the end (the flash image): it appears
// complete or not at all. Returns false, having said why, when it cannot.
bool write_whole(const std::string& option, const std::string& path,
                 const std::function<void(const std::string& temp)>& write) {
  try {
    write_file_whole(path, write);
    return true;
  } catch (const std::exception& e) {
    note(option + ": " + e.what());
    return false;
  }
}

int run(Options opt) {
  std::optional<Cycles> duration;
  if (opt.time) {
    std::string why;
    duration = parse_duration(*opt.time, &why);
    if (!duration) {
      note("--time: '" + *opt.time + "' is not a duration: " + why +
           " (digits, an optional fraction and s, ms, us or ns, up to 24 hours: 500ms, 10s, 2.5s)");
      return kBadInput;
    }
  }
  std::optional<std::uintmax_t> max_output;
  if (!opt.max_output.empty() && !(max_output = cli::parse_size(opt.max_output))) {
    note("--max-output: '" + opt.max_output + "' is not a size (bytes above 0, or with K, M or G: 64K, 500M, 2G)");
    return kBadInput;
  }
  std::optional<std::uint16_t> gdb_port;
  if (opt.gdb_port) {
    gdb_port = parse_port(*opt.gdb_port);
    if (!gdb_port) {
      note("--gdb: '" + *opt.gdb_port + "' is not a port (a decimal number from 1 to 65535)");
      return kBadInput;
    }
  }

  if (!opt.serial.empty() && gdb_port) {
    note("--serial and --gdb cannot be used together");
    return kBadInput;
  }
  std::unique_ptr<host::SerialEndpoint> endpoint;
  if (!opt.serial.empty()) {
    try {
      host::LiveSerial::check_pace(opt.pace);
      endpoint = host::SerialEndpoint::open(opt.serial, note);
    } catch (const std::exception& e) {
      note(e.what());
      return kBadInput;
    }
  }
  Cycles after = 0;
  if (!opt.after.empty()) {
    std::string why;
    auto t = parse_duration(opt.after, &why);
    if (!t) {
      note("--after: '" + opt.after + "' is not a duration: " + why + " (500ms, 10s, 2.5s)");
      return kBadInput;
    }
    after = *t;
  }
  SerialWatch watch;
  try {
    for (const auto& t : opt.expect) watch.add(SerialWatch::Kind::Expect, false, t, after);
    for (const auto& t : opt.expect_regex) watch.add(SerialWatch::Kind::Expect, true, t, after);
    watch.add_values(opt.expect_value);
    for (const auto& t : opt.forbid) watch.add(SerialWatch::Kind::Forbid, false, t);
    for (const auto& t : opt.forbid_regex) watch.add(SerialWatch::Kind::Forbid, true, t);
  } catch (const std::exception& e) {
    note(e.what());
    return kBadInput;
  }

  BoardOptions board_options;
  ElfImage image;
  try {
    check_input_file(opt.firmware, "firmware file", kMaxElfBytes);
    image = ElfImage::load(opt.firmware);
    board_options.scenario = opt.scenario.empty() ? resting_board_scenario() : load_scenario(opt.scenario);
    place_outputs(opt, board_options.scenario);
    check_files(opt, board_options.scenario);
  } catch (const std::exception& e) {
    note(e.what());
    return kBadInput;
  }
  if (!duration) duration = board_options.scenario.duration;
  if (!duration) duration = parse_duration(kDefaultTime);
  board_options.skip_delay_loops = !opt.run_delay_loops;
  board_options.engine = opt.engine == "unicorn" ? EngineKind::Unicorn : EngineKind::Own;
  board_options.cycle_model = opt.cycle_model == "on";
  if (!opt.timing_checks.empty()) board_options.timing_checks = parse_timing_mode(opt.timing_checks);

  // Without --glyph-image the flash holds the image this build generated, if
  // it is still there; otherwise it stays erased and every Chinese glyph
  // draws as a solid block, which the user is told.
  board_options.glyph_image = opt.glyph_image;
  if (opt.glyph_image.empty()) {
    if (std::filesystem::is_regular_file(KESTREL_DEFAULT_GLYPH_IMAGE))
      board_options.glyph_image = KESTREL_DEFAULT_GLYPH_IMAGE;
    else
      note(std::string("the glyph flash is erased: no --glyph-image, and the build's glyph image ") +
           KESTREL_DEFAULT_GLYPH_IMAGE + " is missing; Chinese glyphs draw as solid blocks");
  }
  if (board_options.scenario.flash_erased())
    note("the glyph flash is erased (flash_erased fault): Chinese glyphs draw as solid blocks");
  else if (!board_options.glyph_image.empty()) {
    std::error_code ec;
    auto bytes = std::filesystem::file_size(board_options.glyph_image, ec);
    if (std::string text = glyph_coverage(board_options.glyph_image, ec ? 0 : bytes); !text.empty()) note(text);
  }

  if (opt.live_port) {
    if (!opt.scenario.empty()) {
      note("--live starts from the resting board; record a scenario there instead of giving one");
      return kBadInput;
    }
    return live::serve_live_page(image, board_options, *opt.live_port, opt.time ? duration : std::nullopt, note);
  }

  // From here on a signal ends the run cleanly (see the runner below).
  cli::RunGuard guard(max_output, note);
  // The streamed logs are written under temporary names and put in place
  // when the run has ended, however it ended: an existing file is only ever
  // replaced by a complete log.
  std::unique_ptr<PendingFile> serial_file, bus_file, vcd_pending;
  if (!opt.serial_log.empty()) serial_file = std::make_unique<PendingFile>(opt.serial_log);
  if (!opt.bus_log.empty()) bus_file = std::make_unique<PendingFile>(opt.bus_log);
  if (!opt.vcd.empty()) vcd_pending = std::make_unique<PendingFile>(opt.vcd);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> serial_log(nullptr, std::fclose);
  if (serial_file) {
    serial_log.reset(std::fopen(serial_file->temp_path().c_str(), "wb"));
    if (!serial_log) {
      note("--serial-log: cannot write " + opt.serial_log + ": " + std::strerror(errno));
      return kBadInput;
    }
  }
  std::unique_ptr<BusLogFile> bus_log;
  if (!opt.bus_log.empty()) {
    try {
      bus_log = std::make_unique<BusLogFile>(bus_file->temp_path());
    } catch (const std::exception& e) {
      note(std::string("--bus-log: ") + e.what());
      return kBadInput;
    }
  }
  std::ofstream vcd_file;
  if (vcd_pending) {
    vcd_file.open(vcd_pending->temp_path(), std::ios::binary);
    if (!vcd_file) {
      note("--vcd: cannot write " + opt.vcd);
      return kBadInput;
    }
  }

  std::unique_ptr<Board> board;
  try {
    board = std::make_unique<Board>(image, board_options);
  } catch (const std::exception& e) {
    note(e.what());
    return kBadInput;
  }
  board->reporter().set_sink([](const Report& r) {
    std::cerr << "kestrel-sim: [" << format_time(r.when) << "] " << r.source << ": " << r.message << "\n";
  });
  board->timing_checks().set_sink([](const std::string& line) { note(line); });
  if (serial_log) board->console().set_log_file(serial_log.get());
  // The bus log goes straight to its file; nothing here reads the in-memory copy.
  board->sensor_bus().set_log_enabled(false);
  if (bus_log) board->sensor_bus().set_log_sink([log = bus_log.get()](const BusRecord& r) { log->add(r); });
  // Declared after the board: it detaches (and finishes the file) first.
  std::unique_ptr<BoardTrace> trace;
  if (vcd_file.is_open()) trace = std::make_unique<BoardTrace>(vcd_file, *board);
  std::unique_ptr<host::LiveSerial> live_serial;
  if (endpoint) {
    try {
      endpoint->wait_for_host();
    } catch (const std::exception& e) {
      note(e.what());
      return kBadInput;
    }
    live_serial = std::make_unique<host::LiveSerial>(*board, *endpoint, opt.pace, note);
  }
  ScenarioRun::Echo echo;
  if (!opt.quiet) echo = [](const std::string& text) { std::cout << text << std::flush; };
  ScenarioRun checks(*board, board_options.scenario.steps, watch, echo);
  // Board time goes on at the live line's pace when there is one, in slices
  // between which a signal or an overgrown log may end the run.
  if (serial_file) guard.watch("--serial-log", serial_file->temp_path());
  if (bus_file) guard.watch("--bus-log", bus_file->temp_path());
  if (vcd_pending) guard.watch("--vcd", vcd_pending->temp_path());
  checks.set_runner([&](Cycles until) {
    return guard.run(
        *board, [&](Cycles to) { return live_serial ? live_serial->run_until(to) : board->run_until(to); }, until);
  });

  // Run from step to step, then to the time limit, or less once the answer
  // is known. Steps are carried out even when the firmware stopped earlier,
  // on the board as it was left.
  RunEnd end = RunEnd::TimeLimit;
  bool killed = false;  // gdb ended the run where it stood
  // The gdb session showed the fault report when the run stopped where it ends.
  bool reported = false;
  if (gdb_port) {
    std::optional<RunEnd> debugged = debug_with_gdb(*board, *duration, *gdb_port, killed);
    if (!debugged) return kBadInput;
    end = *debugged;
    reported = end == RunEnd::Fault || end == RunEnd::Breakpoint || end == RunEnd::Idle;
  }
  try {
    // A run that gdb killed stands where it was left, like a stopped firmware.
    RunEnd ran = checks.run(*duration, killed ? RunEnd::Idle : end);
    if (!killed) end = ran;
  } catch (const std::exception& e) {
    note(e.what());
    return kBadInput;
  }
  if (live_serial)
    note("serial line: " + std::to_string(live_serial->bytes_from_host()) + " bytes from the host, " +
         std::to_string(live_serial->bytes_to_host()) + " to it");
  // The summary goes to stderr; start it on a line of its own.
  const std::string& shown = board->console().transcript();
  if (!opt.quiet && !shown.empty() && shown.back() != '\n') std::cout << '\n';
  std::cout << std::flush;
  // How the run ended, in words, for the summary and the last line of the
  // bus log and the VCD.
  std::string when = format_time(board->clock().now());
  std::string ended;
  if (guard.stop_reason())
    ended = "stopped at " + when + ": " + *guard.stop_reason();
  else if (end == RunEnd::TimeLimit)
    ended = killed ? "gdb ended the run at " + when
                   : checks.ended_early() ? "stopped at " + when + ": " + *checks.ended_early()
                                          : "stopped at the time limit, " + when;
  else if (end == RunEnd::MainReturned)
    ended = "main returned " + std::to_string(*board->main_result()) + " at " + format_time(*board->main_returned_at());
  else
    ended = "the firmware stopped at " + when + " (" + (end == RunEnd::Idle ? "idle" : "fault") + ")";
  // Output files that did not receive every byte fail the run, and keep
  // whatever was at their path before.
  bool output_failed = false;
  auto put_in_place = [&](const std::string& option, PendingFile& file) {
    try {
      file.commit();
    } catch (const std::exception& e) {
      note(option + ": " + e.what());
      output_failed = true;
    }
  };
  if (bus_log) {
    std::string why = bus_log->close();
    if (why.empty()) {
      // The last line says how the run ended (a log that stops without it
      // was cut short).
      std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(bus_file->temp_path().c_str(), "ab"), std::fclose);
      if (!f || std::fprintf(f.get(), "# end of the run: %s\n", ended.c_str()) < 0 || std::fclose(f.release()) != 0)
        why = std::strerror(errno);
    }
    if (!why.empty()) {
      note("--bus-log: writing " + opt.bus_log + " failed: " + why);
      output_failed = true;
    } else {
      put_in_place("--bus-log", *bus_file);
    }
  }
  if (serial_log) {
    board->console().set_log_file(nullptr);
    bool ok = !std::ferror(serial_log.get());
    if (std::fclose(serial_log.release()) != 0) ok = false;
    if (!ok) {
      note("--serial-log: writing " + opt.serial_log + " failed: " + std::strerror(errno));
      output_failed = true;
    } else {
      put_in_place("--serial-log", *serial_file);
    }
  }
  if (trace) {
    trace->finish();
    vcd_file << "$comment end of the run: " << ended << " $end\n";
    // A stream keeps no reason; a failed write leaves it in errno, and the
    // close flushes whatever could not be written before, failing again.
    errno = 0;
    vcd_file.close();
    if (!vcd_file) {
      note("--vcd: writing " + opt.vcd + " failed: " + (errno ? std::strerror(errno) : "output error"));
      output_failed = true;
    } else {
      put_in_place("--vcd", *vcd_pending);
    }
  }

  int code = kSuccess;
  if (guard.stop_reason()) {
    note(ended);
    // A signal's conventional status; an overgrown log is an output that
    // could not be written in full.
    code = guard.signal() ? 128 + guard.signal() : kBadInput;
    if (!guard.signal()) output_failed = true;
  } else switch (end) {
    case RunEnd::TimeLimit:
      if (killed)
        note("gdb ended the run at " + when);
      else if (checks.ended_early())
        note("stopped at " + when + ": " + *checks.ended_early());
      else
        note("stopped at the time limit, " + when);
      break;
    case RunEnd::MainReturned: {
      std::string text = "main returned " + std::to_string(*board->main_result()) + " at " +
                         format_time(*board->main_returned_at());
      if (board->soc().usart1.transmitting())
        text += "; USART1 still held unsent data at " + when;
      else if (board->clock().now() > *board->main_returned_at())
        text += "; its last serial character left at " + when;
      note(text);
      break;
    }
    case RunEnd::Idle:
      if (!reported) note(board->fault_report());
      break;
    case RunEnd::Fault:
    case RunEnd::Breakpoint:
    case RunEnd::Watchpoint:
    case RunEnd::DataWatch:
      if (!reported) note(board->fault_report());
      code = kFirmwareFault;
      break;
  }
  note("LEDs: " + led_summary(*board));
  for (unsigned i = 0; i < 3; ++i) note("LED " + led_timeline_text(board->led(i)));
  note("sensor FIFO overflows: " + std::to_string(board->sensor().fifo_overflows()));
  if (board->timing_checks().mode() != TimingMode::Off)
    for (const std::string& line : board->timing_checks().summary()) note(line);
  note("stack high-water " + std::to_string(board->stack_high_water()) + " of " +
       std::to_string(board->stack_size()) + " bytes, heap high-water " + std::to_string(board->heap_high_water()) +
       " bytes");

  if (!opt.screenshot.empty()) {
    // The PNG writer puts its file in place whole by itself.
    try {
      board->lcd().save_png(opt.screenshot);
      note("screen saved to " + opt.screenshot);
    } catch (const std::exception& e) {
      note(std::string("--screenshot: ") + e.what());
      output_failed = true;
    }
  }

  if (!opt.flash_image_out.empty()) {
    if (write_whole("--flash-image-out", opt.flash_image_out,
                    [&](const std::string& temp) { board->glyph_flash().save_image(temp); }))
      note("flash contents saved to " + opt.flash_image_out);
    else
      output_failed = true;
  }
  // --exit-code main: a main that returned non-zero is the run's result for
  // a script (values beyond an exit status's 255 become 255).
  if (opt.exit_code == "main" && code == kSuccess && end == RunEnd::MainReturned && *board->main_result() != 0) {
    int result = *board->main_result();
    code = result > 0 && result <= 255 ? result : 255;
    note("exit status " + std::to_string(code) + ": main's result (--exit-code main)");
  }
  if (output_failed && code == kSuccess) code = kBadInput;
  std::vector<CheckOutcome> outcomes = checks.outcomes();
  if (board->timing_checks().failed())
    outcomes.push_back({"timing checks", CheckOutcome::Verdict::Failed, board->clock().now(),
                        std::to_string(board->timing_checks().total()) +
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
    if (code == kFirmwareFault) problem = "the firmware faulted at " + when;
    if (output_failed) problem = "an output file could not be written in full";
    if (guard.stop_reason()) problem = "the run was " + ended;
    std::string suite = board_options.scenario.name.empty() ? std::filesystem::path(opt.firmware).filename().string()
                                                            : board_options.scenario.name;
    std::string report = junit_report(suite, outcomes, board->clock().now(), problem);
    try {
      write_file_whole(opt.junit, report);
    } catch (const std::exception& e) {
      note(std::string("--junit: ") + e.what());
      if (code == kSuccess) code = kBadInput;
    }
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  CLI::App app{"kestrel-sim: runs the Kestrel firmware image on a simulated board.\n"
               "Exit status: 0 success, 1 an expectation failed, 2 the firmware faulted, 3 bad input or an output that "
               "could not be written in full, 130/143 ended by SIGINT/SIGTERM (with --exit-code main: main's "
               "non-zero result)."};
  app.add_option("firmware", opt.firmware, "firmware image (ELF) to run")->required();
  app.add_option("--time", opt.time,
                 "board time to run, e.g. 500ms or 10s (default: the scenario's duration, else 10s)");
  app.add_option("--scenario", opt.scenario,
                 "scenario file (YAML, see scenarios/README.md); without one the board lies flat and still");
  app.add_option("--serial-log", opt.serial_log, "write the raw serial bytes (GBK) to this file");
  app.add_option("--screenshot", opt.screenshot, "save the LCD as PNG at the end of the run");
  app.add_option("--glyph-image", opt.glyph_image,
                 std::string("contents of the SPI flash (default: this build's glyph image, ") +
                     KESTREL_DEFAULT_GLYPH_IMAGE + ")");
  app.add_option("--bus-log", opt.bus_log, "write the two-wire bus transactions to this file");
  app.add_option("--vcd", opt.vcd, "write a value change dump (VCD) of the board's pins to this file");
  app.add_option("--expect", opt.expect,
                 "serial text that must appear (repeatable); the run ends once every expected text has appeared");
  app.add_option("--forbid", opt.forbid, "serial text that must not appear (repeatable)");
  app.add_option("--expect-regex", opt.expect_regex,
                 "regular expression (ECMAScript) that a line of serial output must match (repeatable)");
  app.add_option("--forbid-regex", opt.forbid_regex,
                 "regular expression that no line of serial output may match (repeatable)");
  app.add_option("--after", opt.after,
                 "board time before which a match of --expect or --expect-regex does not count (e.g. 4s)");
  app.add_option("--expect-value", opt.expect_value,
                 "REGEX VALUE TOLERANCE: at the end of the run, the last line of serial output matching REGEX "
                 "must hold a number (its first capture group, else the whole match) within TOLERANCE of VALUE "
                 "(repeatable)")
      ->expected(3)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--out-dir", opt.out_dir,
                 "folder for everything the run writes (made if missing): step screenshots and their diff images, "
                 "and every output option given as a relative path");
  app.add_option("--junit", opt.junit, "write a JUnit XML report: one test case per expectation and step");
  app.add_flag("--quiet", opt.quiet, "do not echo the serial console");
  app.add_flag("--run-delay-loops", opt.run_delay_loops,
               "step through pure delay loops instead of charging their measured cost (same output, slower)");
  app.add_option("--engine", opt.engine, "instruction engine: own (default) or unicorn (the reference)")
      ->check(CLI::IsMember({"own", "unicorn"}));
  app.add_option("--cycle-model", opt.cycle_model,
                 "instruction timing: on (default; Cortex-M3 cycles at the clock tree's HCLK) or off (one cycle per "
                 "instruction at a fixed 72 MHz; always off with --engine unicorn)")
      ->check(CLI::IsMember({"on", "off"}));
  app.add_option("--timing-checks", opt.timing_checks,
                 "data-sheet timing checks of the devices: off, warn (report; the default) or fail (report, and "
                 "exit 1 when any was violated); overrides the scenario's timing_checks")
      ->check(CLI::IsMember({"off", "warn", "fail"}));
  app.add_option("--gdb", opt.gdb_port,
                 "wait for gdb on 127.0.0.1:PORT (decimal, 1-65535) before the first instruction and let it debug "
                 "the run");
  app.add_option("--serial", opt.serial,
                 "connect USART1 to a host program: tcp:PORT (127.0.0.1; 0 picks a port), pty (prints its path) "
                 "or stdio (this terminal); waits for the host before the first instruction");
  app.add_option("--pace", opt.pace,
                 "with --serial: release board time at most this many times faster than real time "
                 "(default 1; 0 = no limit)");  // range-checked with --serial (LiveSerial::check_pace)
  app.add_option("--flash-image-out", opt.flash_image_out,
                 "write what the SPI flash holds at the end of the run (up to its last programmed byte)");
  app.add_option("--max-output", opt.max_output,
                 "end the run when the serial log, bus log or VCD reaches SIZE (64K, 500M, 2G); without it a log "
                 "past 1 GiB is noted");
  app.add_option("--exit-code", opt.exit_code,
                 "run (default): the exit status says how the run went; main: a non-zero return from main is the "
                 "exit status of a run that otherwise succeeded")
      ->check(CLI::IsMember({"run", "main"}));
  int live_port = live::kDefaultPort;
  auto* live = app.add_option("--live", live_port,
                              "serve the live page on 127.0.0.1:PORT (default " + std::to_string(live::kDefaultPort) +
                                  ", 0 picks a free port) and run the board paced to real time until Ctrl-C")
                   ->expected(0, 1)
                   ->check(CLI::Range(0, 65535));
  try {
    app.parse(argc, argv);
    // --live without a port (CLI11 gives an empty result then) serves the default one.
    if (live->count()) opt.live_port = live->results().empty() || live->results()[0].empty() ? live::kDefaultPort : live_port;
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kBadInput;
  }
  return run(opt);
}
