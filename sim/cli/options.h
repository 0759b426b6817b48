// kestrel-sim's command line: its options, its exit codes, and how it speaks
// to the user (stderr, each line prefixed "kestrel-sim: ").
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/plot/figure.h"

namespace kestrel::sim::cli {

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
  std::string coverage;  // lcov tracefile of the firmware's coverage
  bool coverage_all = false;
  bool quiet = false;
  bool run_delay_loops = false;
  std::string engine = "own";
  std::string cycle_model = "on";
  std::string timing_checks;  // off, warn, fail; empty: the scenario's, else warn
  std::optional<std::string> gdb_port;  // checked by parse_port (given empty: refused)
  std::string serial;      // live serial line: tcp:PORT, pty, stdio
  double pace = 1.0;       // with --serial: board seconds per wall second at most (0: no limit)
  std::string flash_image_out;
  std::string max_output;          // checked by parse_size
  std::string exit_code = "run";   // "main": main's non-zero result is the exit status
  std::optional<int> live_port;  // --live: serve the live page
  std::string plot;  // --plot: a figure (.svg, .png) or its data (.csv)
  std::string plot_angles = plot::kAnglePattern;
};

// Reads the command line into `opt`. Returns an exit status when the
// command line itself ends the program (--help, an unknown or malformed
// option), having said why.
std::optional<int> parse_command_line(int argc, char** argv, Options& opt);

// A line for the user on stderr.
void note(const std::string& text);

}  // namespace kestrel::sim::cli
