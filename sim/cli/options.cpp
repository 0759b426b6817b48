#include "sim/cli/options.h"

#include <CLI/CLI.hpp>

#include <iostream>

#include "sim/live/live_main.h"

namespace kestrel::sim::cli {

void note(const std::string& text) { std::cerr << "kestrel-sim: " << text << "\n"; }

std::optional<int> parse_command_line(int argc, char** argv, Options& opt) {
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
  app.add_option("--coverage", opt.coverage,
                 "write the firmware's line, function and branch coverage of this run as an lcov tracefile "
                 "(merge runs with lcov -a; see README.md)");
  app.add_flag("--coverage-all", opt.coverage_all,
               "with --coverage: also count the C library's and the compiler's sources, not only the firmware's");
  app.add_option("--plot", opt.plot,
                 "draw the printed angles against the true attitude over board time, with marks at faults, steps "
                 "and the firmware's messages: FILE.svg or FILE.png, or FILE.csv for the numbers");
  app.add_option("--plot-angles", opt.plot_angles,
                 "regular expression of an angle line for --plot, groups 1-3 pitch, roll, yaw (default: the "
                 "campaign's)");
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
  return std::nullopt;
}

}  // namespace kestrel::sim::cli
