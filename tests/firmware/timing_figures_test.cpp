// How long the firmware's counted waits last on the simulated board, with
// the Cortex-M3 cycle model and with one cycle per instruction: the two-wire
// bus's half-bit wait `i2c_Delay` and the panel's reset-pulse wait
// `ILI9341_Delay(0xAFF)`, each called by symbol after the reset handler has
// set the clock tree up (72 MHz, two flash wait states, prefetch on).
// tools/firmware_timing.py prints these beside the whole-run figures.
#include <gtest/gtest.h>

#include <cstdio>

#include "sim/base/timing_check.h"
#include "tests/support/board_harness.h"

namespace kestrel::test {
namespace {

struct Wait {
  const char* function;
  std::uint32_t argument;
  bool has_argument;
  Cycles cycle_model, one_cycle;  // expected board time, in 72 MHz cycles
};

// Board time of one call, from its first instruction to its return.
Cycles duration_of(bool cycle_model, const Wait& w) {
  BoardHarness h;
  h.board().cpu().set_cycle_model(cycle_model);
  h.boot_to_main();
  const Cycles start = h.board().clock().now();
  if (w.has_argument)
    h.fw().call(w.function, {w.argument});
  else
    h.fw().call(w.function);
  return h.board().clock().now() - start;
}

// Exact, as board time is deterministic; derived by hand from the code
// (flash at two wait states, prefetch on, see sim/cpu/README.md):
//  i2c_Delay: a byte counter on the stack, 0..10. One cycle: 2 + 10 passes
//   of 8 instructions + 6 to return = 88. Cycle model: movs, sub 2; a pass
//   17 (strb 2, ldrb after a store 2, cmp 1, taken bls into the next
//   prefetched line 3, ldrb 2, adds 1, uxtb 1, b back out of the prefetch
//   buffer 3 + 2 wait states); the last test and return 10 (strb 2, ldrb 2,
//   cmp 1, untaken bls 1, add 1, bx 3): 2 + 170 + 10 = 182.
//  ILI9341_Delay(0xAFF): a word counter on the stack, 2815 passes. One
//   cycle: 2 + 2815 x 6 + 4 = 16896. Cycle model: sub, str 3; a pass 15
//   (ldr 2, taken cbnz within the prefetch buffer 3, ldr 2, subs 1, str 2,
//   b back 3 + 2); the last test and return 7: 3 + 42225 + 7 = 42235.
TEST(TimingFigures, CountedWaitsLastWhatTheCycleModelSays) {
  const Wait waits[] = {
      {"i2c_Delay", 0, false, 182, 88},
      {"ILI9341_Delay", 0xAFF, true, 42235, 16896},
  };
  for (const Wait& w : waits) {
    const Cycles model = duration_of(true, w), one = duration_of(false, w);
    std::printf("figure %s: cycle model %llu cycles = %s, one cycle per instruction %llu cycles = %s\n", w.function,
                static_cast<unsigned long long>(model), sim::format_ns(sim::ns_from_cycles(model)).c_str(),
                static_cast<unsigned long long>(one), sim::format_ns(sim::ns_from_cycles(one)).c_str());
    EXPECT_EQ(model, w.cycle_model) << w.function;
    EXPECT_EQ(one, w.one_cycle) << w.function;
  }
}

}  // namespace
}  // namespace kestrel::test
