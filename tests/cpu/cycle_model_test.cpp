// The cycle model against the Cortex-M3 Technical Reference Manual (ARM DDI
// 0337, "Instruction timing", table "Cortex-M3 instruction timings", and the
// "Exception model" chapter), measured the way firmware measures itself:
// small assembly probes (timing_probe.S) read DWT_CYCCNT around a sequence.
// Where the manual gives a range, the test names the rule sim/cpu/README.md
// chose within it.
#include <gtest/gtest.h>

#include "sim/board/board.h"
#include "sim/cpu/cortex_m3.h"
#include "tests/support/firmware_call.h"

namespace kestrel::sim {
namespace {

struct Rig {
  explicit Rig(unsigned flash_wait_states = 0) {
    cpu.set_cycle_model(true);
    cpu.set_flash_access(flash_wait_states, true);
    cpu.load(image);
    cpu.reset();
    fw.call("enable_cycle_counter");
    overhead = fw.call("probe_empty");
  }
  // The cycles of a probe's sequence alone.
  std::uint32_t cycles(const std::string& probe, std::initializer_list<std::uint32_t> args = {}) {
    return fw.call(probe, args) - overhead;
  }

  Clock clock;
  Reporter reporter{clock};
  ElfImage image = ElfImage::load(TIMING_PROBE_ELF);
  CortexM3 cpu{clock, reporter};
  test::FirmwareCall fw{cpu, image};
  std::uint32_t overhead = 0;
};

// The whole board, for timings that depend on its peripherals.
struct BoardRig {
  BoardRig() { fw.call("enable_cycle_counter"); }

  ElfImage image = ElfImage::load(TIMING_PROBE_ELF);
  Board board{image, BoardOptions{}};
  test::FirmwareCall fw{board.cpu(), board.image()};
};

TEST(CycleModel, InstructionTimingFollowsTheManual) {
  struct Case {
    const char* probe;
    std::uint32_t expected;
    const char* rule;
  };
  const Case cases[] = {
      {"probe_alu", 8, "ADD: 1 cycle each"},
      {"probe_independent_loads", 9, "LDR: 2, neighbouring loads pipelined: N loads take N + 1"},
      {"probe_dependent_loads", 8, "LDR: 2; a load addressed by the load before cannot pipeline"},
      {"probe_stores", 8, "STR: 2; nothing pipelines after a store"},
      {"probe_taken_branches", 12, "B: 1 + P, P = 2 from zero-wait memory"},
      {"probe_far_branches", 12, "B: 1 + P whatever the distance with no wait states"},
      {"probe_untaken_branches", 8, "CMP 1, B<cond> not taken 1"},
      {"probe_push_pop", 10, "PUSH/POP: 1 + N each, N = 4"},
      {"probe_literal_loads", 3, "LDR literal: 2, the second pipelined: 1 (0 wait states)"},
      {"probe_svc", 26, "SVC 1, entry 12, BX LR 1, return 12"},
      {"probe_tail_chain", 33, "CPSIE 1, entry 12, handler 1, tail-chain 6, handler 1, return 12"},
  };
  Rig rig;
  EXPECT_EQ(rig.overhead, 3u) << "the first CYCCNT read (LDR, 2) and a NOP (1)";
  for (const Case& c : cases) EXPECT_EQ(rig.cycles(c.probe), c.expected) << c.probe << ": " << c.rule;
}

TEST(CycleModel, DivideTerminatesEarlyByQuotientSize) {
  // UDIV: 2-12 cycles; our rule: 2 for a zero quotient, else 3 + one per 4 quotient bits.
  struct Case {
    std::uint32_t dividend, divisor, expected;
  };
  const Case cases[] = {{5, 10, 2}, {100, 10, 4}, {0xFFFF, 1, 7}, {0xFFFFFFFF, 1, 11}, {7, 0, 2}};
  Rig rig;
  for (const Case& c : cases)
    EXPECT_EQ(rig.cycles("probe_udiv", {c.dividend, c.divisor}), c.expected) << c.dividend << " / " << c.divisor;
}

TEST(CycleModel, FlashWaitStatesCostTakenBranchesAndLiteralLoads) {
  // With LATENCY = 2 a refill from flash outside the prefetch buffer's two
  // 64-bit blocks waits 2 more cycles, and so does each data read from
  // flash; sequential fetches are hidden by the prefetch buffer.
  Rig flash2(2);
  EXPECT_EQ(flash2.overhead, 3u);
  EXPECT_EQ(flash2.cycles("probe_taken_branches"), 4u * 3u) << "each target in the next block, already fetched";
  EXPECT_EQ(flash2.cycles("probe_far_branches"), 4u * 5u);
  EXPECT_EQ(flash2.cycles("probe_literal_loads"), 3u + 2u * 2u);
  EXPECT_EQ(flash2.cycles("probe_alu"), 8u);
  EXPECT_EQ(flash2.cycles("probe_independent_loads"), 9u) << "SRAM has no wait states";
}

TEST(CycleModel, CoreCyclesLastOnePeriodOfHclk) {
  Rig rig;
  for (std::uint32_t hz : {72'000'000u, 8'000'000u, 48'000'000u}) {
    rig.cpu.set_hclk(hz);
    Cycles before = rig.clock.now();
    std::uint64_t cycles_before = rig.cpu.core_cycles();
    rig.fw.call("probe_alu");
    std::uint64_t cycles = rig.cpu.core_cycles() - cycles_before;
    double ticks_per_cycle = double(kCoreHz) / hz;
    EXPECT_NEAR(double(rig.clock.now() - before), double(cycles) * ticks_per_cycle, ticks_per_cycle) << hz;
  }
}

TEST(CycleModel, OffTakesOneCyclePerInstructionAtAFixed72MHz) {
  Clock clock;
  Reporter reporter{clock};
  ElfImage image = ElfImage::load(TIMING_PROBE_ELF);
  CortexM3 cpu{clock, reporter};
  cpu.set_hclk(8'000'000);  // ignored without the cycle model
  cpu.load(image);
  cpu.reset();
  test::FirmwareCall fw{cpu, image};
  fw.call("enable_cycle_counter");
  std::uint32_t overhead = fw.call("probe_empty");
  EXPECT_EQ(overhead, 2u);
  EXPECT_EQ(fw.call("probe_independent_loads") - overhead, 8u);
  EXPECT_EQ(fw.call("probe_taken_branches") - overhead, 4u);
  Cycles before = clock.now();
  std::uint64_t insns = cpu.instructions();
  fw.call("probe_alu");
  EXPECT_EQ(clock.now() - before, cpu.instructions() - insns);
}

TEST(CycleModel, DwtCountsOnlyWhenEnabledAndAnswersTheDebugger) {
  Rig rig;
  // The ID registers (Cortex-M3 TRM, DWT register summary) and NUMCOMP.
  EXPECT_EQ(rig.cpu.read32(0xE0001FE0), 0x02u);
  EXPECT_EQ(rig.cpu.read32(0xE0001FF0), 0x0Du);
  EXPECT_EQ(rig.cpu.read32(0xE0001FFC), 0xB1u);
  EXPECT_EQ(rig.cpu.read32(0xE0001000) >> 28, 4u);
  // A debugger's read sees the cycles counted so far.
  std::uint32_t a, b;
  rig.cpu.debug_read_memory(0xE0001004, &a, 4);
  rig.fw.call("probe_alu");
  rig.cpu.debug_read_memory(0xE0001004, &b, 4);
  EXPECT_GT(b - a, 8u);
  // CYCCNTENA clear: the count holds; written, it starts from the value written.
  rig.cpu.write32(0xE0001000, 0);
  rig.cpu.write32(0xE0001004, 1000);
  rig.fw.call("probe_alu");
  EXPECT_EQ(rig.cpu.read32(0xE0001004), 1000u);
  // TRCENA clear stops it too.
  rig.cpu.write32(0xE0001000, 1);
  rig.cpu.write32(0xE000EDFC, 0);
  rig.fw.call("probe_alu");
  EXPECT_EQ(rig.cpu.read32(0xE0001004), 1000u);
}

TEST(CycleModel, FsmcWritesTakeTheirProgrammedPhases) {
  // RM0008 mode 1 write: ADDSET + (DATAST + 1) HCLK per transaction. Behind
  // the write buffer the first store takes its 2 cycles and each further
  // one waits for the transaction before it.
  BoardRig rig;
  std::uint32_t overhead = rig.fw.call("probe_empty");
  for (std::uint32_t addset : {1u, 2u})
    for (std::uint32_t datast : {2u, 5u}) {
      std::uint32_t length = addset + datast + 1;
      EXPECT_EQ(rig.fw.call("probe_fsmc_writes", {addset, datast}) - overhead, 2 + 3 * length)
          << "ADDSET " << addset << ", DATAST " << datast;
    }
}

TEST(CycleModel, ApbReadsFollowThePrescalerTheFirmwareSets) {
  // An APB access takes a setup and an access cycle of PCLK: each read waits
  // 1 HCLK at PCLK2 = HCLK, 3 at HCLK / 2, from the first read after the
  // firmware changed PPRE2.
  BoardRig rig;
  constexpr std::uint32_t kDiv1 = 0, kDiv2 = 4;
  std::uint32_t full = rig.fw.call("probe_apb2_reads", {kDiv1});
  EXPECT_EQ(rig.fw.call("probe_apb2_reads", {kDiv2}), full + 4 * 2);
  EXPECT_EQ(rig.fw.call("probe_apb2_reads", {kDiv1}), full);
}

TEST(CycleModel, WaitStatesComeAndGoWithTheCycleModel) {
  // Switched between calls on a running board: bus wait states are charged
  // only while the cycle model is on.
  BoardRig rig;
  constexpr std::uint32_t kDiv1 = 0, kDiv2 = 4;
  std::uint32_t full = rig.fw.call("probe_apb2_reads", {kDiv1});
  rig.board.cpu().set_cycle_model(false);
  EXPECT_EQ(rig.fw.call("probe_apb2_reads", {kDiv2}), rig.fw.call("probe_apb2_reads", {kDiv1})) << "no wait states";
  rig.board.cpu().set_cycle_model(true);
  EXPECT_EQ(rig.fw.call("probe_apb2_reads", {kDiv2}), full + 4 * 2);
  EXPECT_EQ(rig.fw.call("probe_apb2_reads", {kDiv1}), full);
}

}  // namespace
}  // namespace kestrel::sim
