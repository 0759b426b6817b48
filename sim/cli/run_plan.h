// The first stages of a kestrel-sim run: the command line's values checked
// and every input read (firmware, scenario, glyph image, the files the run
// will write), then the board built. Nothing runs before all of it holds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>

#include "sim/board/board.h"
#include "sim/cpu/elf_image.h"
#include "sim/cli/options.h"
#include "sim/coverage/coverage_file.h"
#include "sim/host/serial_link.h"
#include "sim/run/serial_watch.h"

namespace kestrel::sim::cli {

// Input the run cannot go on with: the message is for the user, the exit
// status kBadInput.
class BadInput : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a checked command line asks for.
struct RunPlan {
  Cycles duration = 0;
  std::optional<std::uintmax_t> max_output;
  std::optional<std::uint16_t> gdb_port;
  std::unique_ptr<host::SerialEndpoint> serial;  // --serial's endpoint, opened (no host yet)
  SerialWatch watch;                             // --expect, --forbid and the rest
  ElfImage image;
  BoardOptions board;  // the scenario with its output paths placed
  std::unique_ptr<coverage::CoverageFile> coverage;  // --coverage's tracefile, counted on the board's core
};

// Checks the option values and reads the inputs; with --out-dir places the
// relative output paths in `opt`. Throws BadInput.
RunPlan plan_run(Options& opt);

// The board of the plan, its reports and timing checks going to stderr, its
// core counting coverage when --coverage asks.
// Throws BadInput when the board cannot be built from its inputs.
std::unique_ptr<Board> build_board(const RunPlan& plan);

}  // namespace kestrel::sim::cli
