// Simulator speed on the firmware's steady measuring loop, in board seconds
// per host second, and the host time from power-on to the first angle line,
// for our own core and for Unicorn (the reference) side by side.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>

#include "sim/board/board.h"

namespace {

using namespace kestrel::sim;

const char* engine_name(EngineKind kind) { return kind == EngineKind::Own ? "own" : "unicorn"; }

struct Rig {
  explicit Rig(EngineKind engine) : image(ElfImage::load(KESTREL_FIRMWARE_DIR "/kestrel.elf")) {
    BoardOptions options;
    options.scenario = load_scenario(KESTREL_SOURCE_DIR "/scenarios/demo.yaml");
    options.glyph_image = KESTREL_GLYPH_IMAGE;
    options.engine = engine;
    board = std::make_unique<Board>(image, options);
  }
  ElfImage image;
  std::unique_ptr<Board> board;
};

// Board seconds per host second of the steady loop, per engine, for the summary.
std::map<EngineKind, double> steady_speed;

void SteadyMeasuringLoop(benchmark::State& state, EngineKind engine) {
  Rig rig(engine);
  rig.board->run_for(cycles_from_ms(2000));  // past start-up
  Cycles board_time = 0;
  double host_seconds = 0;
  for (auto _ : state) {
    Cycles start = rig.board->clock().now();
    auto host_start = std::chrono::steady_clock::now();
    if (rig.board->run_for(cycles_from_ms(500)) != RunEnd::TimeLimit) state.SkipWithError("the firmware stopped");
    host_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - host_start).count();
    board_time += rig.board->clock().now() - start;
  }
  state.counters["board_s_per_host_s"] =
      benchmark::Counter(seconds_from_cycles(board_time), benchmark::Counter::kIsRate);
  state.counters["instructions"] = double(rig.board->cpu().instructions());
  if (host_seconds > 0) steady_speed[engine] = seconds_from_cycles(board_time) / host_seconds;
}
BENCHMARK_CAPTURE(SteadyMeasuringLoop, own, EngineKind::Own)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK_CAPTURE(SteadyMeasuringLoop, unicorn, EngineKind::Unicorn)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

void BootToFirstAngleLine(benchmark::State& state, EngineKind engine) {
  for (auto _ : state) {
    Rig rig(engine);
    while (rig.board->console().transcript().find("Pitch is:") == std::string::npos) {
      if (rig.board->run_for(cycles_from_ms(10)) != RunEnd::TimeLimit) {
        state.SkipWithError("the firmware stopped before printing angles");
        break;
      }
    }
    state.counters["board_ms"] = seconds_from_cycles(rig.board->clock().now()) * 1000;
  }
}
BENCHMARK_CAPTURE(BootToFirstAngleLine, own, EngineKind::Own)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BootToFirstAngleLine, unicorn, EngineKind::Unicorn)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (steady_speed.size() == 2) {
    double own = steady_speed[EngineKind::Own], reference = steady_speed[EngineKind::Unicorn];
    std::printf("\nSteady measuring loop, board seconds per host second: %s %.2f, %s %.2f, ratio %.2f\n",
                engine_name(EngineKind::Own), own, engine_name(EngineKind::Unicorn), reference, own / reference);
  }
  return 0;
}
