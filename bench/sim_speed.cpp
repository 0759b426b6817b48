// Simulator speed on the firmware's steady measuring loop, in board seconds
// per host second, and the host time from power-on to the first angle line.
#include <benchmark/benchmark.h>

#include <chrono>

#include "sim/board/board.h"

namespace {

using namespace kestrel::sim;

struct Rig {
  Rig() : image(ElfImage::load(KESTREL_FIRMWARE_DIR "/kestrel.elf")) {
    BoardOptions options;
    options.scenario = load_scenario(KESTREL_SOURCE_DIR "/scenarios/demo.yaml");
    options.glyph_image = KESTREL_GLYPH_IMAGE;
    board = std::make_unique<Board>(image, options);
  }
  ElfImage image;
  std::unique_ptr<Board> board;
};

void SteadyMeasuringLoop(benchmark::State& state) {
  Rig rig;
  rig.board->run_for(cycles_from_ms(2000));  // past start-up
  Cycles board_time = 0;
  for (auto _ : state) {
    Cycles start = rig.board->clock().now();
    if (rig.board->run_for(cycles_from_ms(500)) != RunEnd::TimeLimit) state.SkipWithError("the firmware stopped");
    board_time += rig.board->clock().now() - start;
  }
  state.counters["board_s_per_host_s"] =
      benchmark::Counter(seconds_from_cycles(board_time), benchmark::Counter::kIsRate);
  state.counters["instructions"] = double(rig.board->cpu().instructions());
}
BENCHMARK(SteadyMeasuringLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BootToFirstAngleLine(benchmark::State& state) {
  for (auto _ : state) {
    Rig rig;
    while (rig.board->console().transcript().find("Pitch is:") == std::string::npos) {
      if (rig.board->run_for(cycles_from_ms(10)) != RunEnd::TimeLimit) {
        state.SkipWithError("the firmware stopped before printing angles");
        break;
      }
    }
    state.counters["board_ms"] = seconds_from_cycles(rig.board->clock().now()) * 1000;
  }
}
BENCHMARK(BootToFirstAngleLine)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
