// The demo's steady measuring loop, for profilers: runs the board past its
// start-up, then the given board seconds, and prints the instructions
// retired in that stretch. Under callgrind, only that stretch is counted:
//
//   valgrind --tool=callgrind --instr-atstart=no build/bench/kestrel-steady 2
//
// Host instructions per guest instruction: callgrind's total Ir divided by
// the instructions executed (the rest are the instructions of skipped delay
// loops, charged without running).
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else  // built without valgrind's headers: callgrind then counts the start-up too
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/board/board.h"

int main(int argc, char** argv) {
  using namespace kestrel::sim;
  double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  std::string mode = argc > 2 ? argv[2] : "cycle-model";
  if (seconds <= 0 || (mode != "cycle-model" && mode != "one-cycle" && mode != "unicorn")) {
    std::fprintf(stderr, "usage: kestrel-steady [board-seconds > 0] [cycle-model|one-cycle|unicorn]\n");
    return 2;
  }
  ElfImage image = ElfImage::load(KESTREL_FIRMWARE_DIR "/kestrel.elf");
  BoardOptions options;
  options.scenario = load_scenario(KESTREL_SOURCE_DIR "/scenarios/demo.yaml");
  options.glyph_image = KESTREL_GLYPH_IMAGE;
  options.engine = mode == "unicorn" ? EngineKind::Unicorn : EngineKind::Own;
  options.cycle_model = mode == "cycle-model";
  Board board(image, options);
  board.run_for(cycles_from_ms(3000));  // past start-up
  std::uint64_t before = board.cpu().instructions(), executed_before = board.cpu().instructions_executed(),
                translated_before = board.cpu().instructions_translated();
  CALLGRIND_START_INSTRUMENTATION;
  RunEnd end = board.run_for(Cycles(seconds * kCoreHz));
  CALLGRIND_STOP_INSTRUMENTATION;
  if (end != RunEnd::TimeLimit) {
    std::fprintf(stderr, "kestrel-steady: the firmware stopped\n");
    return 1;
  }
  std::printf("%.3f board s, %llu instructions, %llu of them executed, %llu in translated code\n", seconds,
              static_cast<unsigned long long>(board.cpu().instructions() - before),
              static_cast<unsigned long long>(board.cpu().instructions_executed() - executed_before),
              static_cast<unsigned long long>(board.cpu().instructions_translated() - translated_before));
  return 0;
}
