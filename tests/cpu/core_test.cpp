// The simulated Cortex-M3 running a small probe program: calling convention,
// exception entry and return, preemption, SysTick, fast-forward and faults.
#include <gtest/gtest.h>

#include <fstream>

#include "sim/cpu/cortex_m3.h"
#include "tests/support/firmware_call.h"

namespace kestrel::sim {
namespace {

// A core with the probe program loaded and reset.
struct Rig {
  Rig() {
    cpu.load(image);
    cpu.reset();
  }
  // Runs from `function` without a return address, for code that never returns.
  StopReason run_from(const std::string& function, Cycles duration) {
    cpu.set_reg(15, image.address_of(function));
    return cpu.run_until(clock.now() + duration);
  }

  Clock clock;
  Reporter reporter{clock};
  ElfImage image = ElfImage::load(PROBE_ELF);
  CortexM3 cpu{clock, reporter};
  test::FirmwareCall fw{cpu, image};
};

class CoreTest : public ::testing::Test, protected Rig {};

TEST_F(CoreTest, CallPassesRegisterArgumentsAndReturnsR0) {
  EXPECT_EQ(fw.call("add3", {1, 20, 300}), 321u);
  EXPECT_EQ(fw.call("add3", {0xFFFFFFFF, 1, 5}), 5u);
}

TEST_F(CoreTest, TimeAdvancesOneCyclePerInstruction) {
  Cycles before = clock.now();
  std::uint64_t insns = cpu.instructions();
  fw.call("spin", {1000});
  EXPECT_EQ(clock.now() - before, cpu.instructions() - insns);
  EXPECT_GT(cpu.instructions() - insns, 5000u);  // at least five instructions per pass
}

TEST_F(CoreTest, SysTickInterruptFiresOncePerPeriodAndReturns) {
  fw.call("start_systick", {999});  // 1000-cycle period
  Cycles start = clock.now();
  fw.call("spin", {20000});
  Cycles elapsed = clock.now() - start;
  std::uint32_t ticks = fw.read<std::uint32_t>("systick_count");
  EXPECT_NEAR(double(ticks), double(elapsed) / 1000.0, 1.0);
  EXPECT_EQ(cpu.exceptions_taken(), ticks);
  EXPECT_FALSE(cpu.nvic().active(kSysTickException));
}

TEST_F(CoreTest, PollingCountFlagIsFastForwarded) {
  Cycles start = clock.now();
  std::uint64_t insns = cpu.instructions();
  fw.call("wait_wraps", {71999, 2});  // two 1 ms periods
  Cycles elapsed = clock.now() - start;
  EXPECT_GE(elapsed, 2 * 72000u);
  EXPECT_LT(elapsed, 2 * 72000u + 200);
  EXPECT_LT(cpu.instructions() - insns, 200u) << "the poll loop should not have been stepped through";
}

TEST_F(CoreTest, IdleLoopSleepsUntilTheNextInterrupt) {
  fw.call("start_systick", {71999});
  std::uint64_t insns = cpu.instructions();
  EXPECT_EQ(run_from("idle_forever", cycles_from_us(10500)), StopReason::TimeLimit);
  EXPECT_EQ(fw.read<std::uint32_t>("systick_count"), 10u);
  EXPECT_LT(cpu.instructions() - insns, 1000u);
}

TEST_F(CoreTest, IdleLoopWithNothingToWakeItStops) {
  EXPECT_EQ(run_from("idle_forever", cycles_from_ms(10)), StopReason::Idle);
  EXPECT_NE(cpu.fault_report().find("idle_forever"), std::string::npos) << cpu.fault_report();
}

TEST_F(CoreTest, SupervisorCallRunsItsHandler) {
  fw.call("call_svc");
  EXPECT_EQ(fw.read<std::uint32_t>("svc_count"), 1u);
}

TEST_F(CoreTest, PreemptionFollowsPriority) {
  struct Case {
    std::uint32_t prigroup, prio37, prio38;
    std::vector<std::uint32_t> order;
  };
  const Case cases[] = {
      {0, 0x80, 0x40, {37, 38, 370}},  // 38 more urgent: preempts 37's handler
      {0, 0x40, 0x80, {37, 370, 38}},  // 38 less urgent: tail-chains after 37
      {0, 0x40, 0x40, {37, 370, 38}},  // equal: no preemption
      {5, 0x50, 0x40, {37, 370, 38}},  // two preemption bits: same group 1, only the sub-priority differs
      {5, 0x90, 0x40, {37, 38, 370}},  // groups 2 and 1: preempts
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.fw.call("set_prigroup", {c.prigroup});
    rig.fw.call("nested_irqs", {c.prio37, c.prio38});
    ASSERT_EQ(rig.fw.read<std::uint32_t>("irq_seen"), 3u);
    for (unsigned i = 0; i < 3; ++i)
      EXPECT_EQ(rig.fw.read<std::uint32_t>("irq_order", i), c.order[i])
          << "group " << c.prigroup << ", priorities " << c.prio37 << "/" << c.prio38;
  }
}

TEST_F(CoreTest, FaultsAreReportedWithTheirCause) {
  struct Case {
    const char* function;
    const char* cause;
  };
  const Case cases[] = {
      {"read_unmapped", "read of unmapped address 0x30000000"},
      {"write_flash", "write to read-only memory at 0x08000100"},
      {"undefined_instruction", "undefined instruction"},
      {"unhandled_irq", "handler of exception 55 (IRQ 39)"},
  };
  for (const auto& c : cases) {
    Rig rig;
    try {
      rig.fw.call(c.function);
      ADD_FAILURE() << c.function << " returned";
    } catch (const std::runtime_error& e) {
      std::string msg = e.what();
      EXPECT_NE(msg.find(c.cause), std::string::npos) << msg;
      EXPECT_NE(msg.find(c.function), std::string::npos) << "the report names the function: " << msg;
    }
  }
}

// The line of the probe's source that holds `text`.
int probe_line(const std::string& text) {
  std::ifstream in(PROBE_SOURCE);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n)
    if (line.find(text) != std::string::npos) return n;
  ADD_FAILURE() << text << " not in " << PROBE_SOURCE;
  return 0;
}

TEST_F(CoreTest, FaultReportNamesSourceLinesOfTheFaultAndItsCaller) {
  EXPECT_THROW(fw.call("nested_fault", {1}), std::runtime_error);
  const std::string& r = cpu.fault_report();
  std::string fault_line = "probe.c:" + std::to_string(probe_line("uint32_t read_unmapped(void)")) + " in read_unmapped";
  std::string call_line = "probe.c:" + std::to_string(probe_line("uint32_t nested_fault(uint32_t x)")) + " in nested_fault";
  EXPECT_NE(r.find(fault_line), std::string::npos) << r;
  std::size_t returns = r.find("return addresses");
  ASSERT_NE(returns, std::string::npos) << r;
  EXPECT_NE(r.find("<nested_fault+", returns), std::string::npos) << r;
  EXPECT_NE(r.find(call_line, returns), std::string::npos) << r;
}

// A word left on the stack by a call that has returned looks like a return
// address (it follows a BL) but does not return into a caller of the frame
// below it: the backtrace leaves it out.
TEST_F(CoreTest, FaultReportLeavesOutStaleReturnAddresses) {
  EXPECT_THROW(fw.call("stale_then_fault", {1}), std::runtime_error);
  const std::string& r = cpu.fault_report();
  std::size_t returns = r.find("return addresses");
  ASSERT_NE(returns, std::string::npos) << r;
  EXPECT_NE(r.find("<big_frame_fault+", returns), std::string::npos) << r;
  EXPECT_NE(r.find("<stale_then_fault+", returns), std::string::npos) << r;
  EXPECT_EQ(r.find("<returned_caller+", returns), std::string::npos) << r;
}

TEST_F(CoreTest, BusFaultEscalatesToHardFaultWithStackedFrame) {
  EXPECT_THROW(fw.call("read_unmapped"), std::runtime_error);
  const std::string& r = cpu.fault_report();
  EXPECT_NE(r.find("escalated to HardFault"), std::string::npos) << r;
  EXPECT_NE(r.find("stacked frame"), std::string::npos) << r;
  EXPECT_NE(r.find("HardFault_Handler"), std::string::npos) << r;
  EXPECT_TRUE(cpu.nvic().hfsr() & (1u << 30));     // FORCED
  EXPECT_TRUE(cpu.nvic().cfsr() & (1u << 9));      // PRECISERR
}

TEST_F(CoreTest, FaultInTheMiddleOfAStraightRunIsReportedAndStackedAtItsOwnPc) {
  std::uint32_t load = image.address_of("fault_mid_run_load");
  ASSERT_GE(load - image.address_of("fault_mid_run"), 8u) << "four instructions run before the load";
  EXPECT_THROW(fw.call("fault_mid_run"), std::runtime_error);
  std::string at = "at " + hex(load) + " <fault_mid_run_load>: ldr r3, [r3]";
  EXPECT_NE(cpu.fault_report().find(at), std::string::npos)
      << cpu.fault_report();
  std::uint32_t frame = cpu.reg(13);
  EXPECT_EQ(cpu.read32(frame + 24), load) << "stacked PC";
  EXPECT_EQ(cpu.read32(frame + 8), 3u) << "r2 as the instructions before the load left it";
  EXPECT_EQ(cpu.nvic().cfsr() & (1u << 15 | 1u << 9), 1u << 15 | 1u << 9) << "PRECISERR with BFAR valid";
}

// The architecture's default memory map: SRAM runs code, the peripheral
// region is execute-never (a MemManage fault, not a bus fault).
// The run loop reports a stack past its limit wherever it stops the run; a
// device event brought forward stops it there even though the engine only
// lowers its deadline for such an event.
TEST(CoreRunLoop, StackPastItsLimitWhenADeviceEventMovesEarlierIsReported) {
  struct Soon : MmioDevice {
    Cycles at = kNever;
    std::string name() const override { return "soon"; }
    void reset(Cycles) override {}
    std::uint32_t read(std::uint32_t, unsigned, Cycles) override { return 0; }
    void write(std::uint32_t, std::uint32_t, unsigned, Cycles now) override {
      at = now + 1000;
      reschedule();
    }
    Cycles next_event() const override { return at; }
    void update(Cycles) override { at = kNever; }
  };
  constexpr std::uint32_t kSoon = 0x40000000;
  for (std::uint32_t limit_below_top : {128u, 32u}) {  // below poke_from_frame's frame, inside it
    SCOPED_TRACE(limit_below_top);
    Rig rig;
    Soon soon;
    rig.cpu.map_device(kSoon, 0x400, soon);
    rig.cpu.set_stack_limit((rig.cpu.read32(0) & ~7u) - limit_below_top);
    if (limit_below_top > 64) {
      EXPECT_NO_THROW(rig.fw.call("poke_from_frame", {kSoon, 1}));
      continue;
    }
    try {
      rig.fw.call("poke_from_frame", {kSoon, 1});
      ADD_FAILURE() << "the overflow went unreported";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("stack overflow"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("poke_from_frame"), std::string::npos) << e.what();
    }
  }
}

TEST_F(CoreTest, SramExecutesAndExecuteNeverRegionsRaiseMemManage) {
  EXPECT_EQ(fw.call("run_on_stack"), 42u);
  EXPECT_THROW(fw.call("jump_to_peripheral"), std::runtime_error);
  const std::string& r = cpu.fault_report();
  EXPECT_NE(r.find("MemManage (instruction fetch from execute-never address 0x40000000), escalated to HardFault"),
            std::string::npos) << r;
  EXPECT_EQ(cpu.nvic().cfsr(), 1u << 0) << "IACCVIOL alone (no MMARVALID, no IBUSERR)";
}

TEST_F(CoreTest, InstructionsTheCortexM3LacksAreUndefined) {
  for (const char* function : {"armv8m_tt", "dsp_qadd"}) {
    Rig rig;
    EXPECT_THROW(rig.fw.call(function), std::runtime_error) << function;
    const std::string& r = rig.cpu.fault_report();
    EXPECT_NE(r.find("UsageFault (undefined instruction)"), std::string::npos) << r;
    EXPECT_NE(r.find("at " + hex(rig.image.address_of(function))), std::string::npos) << r;
    EXPECT_TRUE(rig.cpu.nvic().cfsr() & (1u << 16)) << "UNDEFINSTR";
  }
}

}  // namespace
}  // namespace kestrel::sim
