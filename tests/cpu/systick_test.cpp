// SysTick at register level: the counting, COUNTFLAG and interrupt timing
// that the firmware's delays rely on.
#include <gtest/gtest.h>

#include "sim/cpu/systick.h"

namespace kestrel::sim {
namespace {

// What SysTick tells the scheduler: its next wrap, and when a polled
// COUNTFLAG will rise.
struct Told : EventQueue {
  // kNever doubles as "nothing told yet" and as the answer when no interrupt is due.
  Cycles next = kNever, flag_change = kNever;
  void reschedule(unsigned, Cycles at) override { next = at; }
  void flag_changes_at(Cycles at) override { flag_change = at; }
};

class SysTickTest : public ::testing::Test {
 protected:
  // Joins in the constructor body because told is declared after tick and exists only by then.
  SysTickTest() { tick.join(told, 0); }
  enum : std::uint32_t { CSR = 0x0, RVR = 0x4, CVR = 0x8 };
  // Enables last, so counting starts from a cleared value: the first tick loads the reload, and
  // the wrap comes reload + 1 ticks after the start.
  void program(std::uint32_t reload, std::uint32_t csr) {
    tick.write(RVR, reload, clock.now());
    tick.write(CVR, 0, clock.now());
    tick.write(CSR, csr, clock.now());
  }
  // Each call uses the flag up, because reading CSR clears it; a second call at the same moment
  // returns false.
  bool countflag() { return tick.read(CSR, clock.now()) & SysTick::kCsrCountFlag; }

  Clock clock;
  Reporter reporter{clock};
  unsigned pended = 0;
  SysTick tick{reporter, [this] { ++pended; }};
  Told told;
};

TEST_F(SysTickTest, FirstWrapComesOneFullPeriodAfterStart) {
  program(71999, 5);
  clock.advance(71999);
  EXPECT_FALSE(countflag());
  EXPECT_EQ(tick.read(CVR, clock.now()), 1u);
  clock.advance(1);
  EXPECT_EQ(tick.read(CVR, clock.now()), 0u);
  EXPECT_TRUE(countflag());
  EXPECT_FALSE(countflag()) << "reading SYST_CSR clears COUNTFLAG";
  clock.advance(1);
  EXPECT_EQ(tick.read(CVR, clock.now()), 71999u) << "reloads on the count after zero";
}

TEST_F(SysTickTest, DisablingHoldsTheCountAndEnablingResumesIt) {
  program(999, 5);
  clock.advance(300);
  tick.write(CSR, 4, clock.now());
  // Tick 1 loads 999, so after 300 ticks the count is 700; 700 more ticks after enabling bring it
  // to zero.
  std::uint32_t held = tick.read(CVR, clock.now());
  clock.advance(5000);
  EXPECT_EQ(tick.read(CVR, clock.now()), held);
  EXPECT_FALSE(countflag());
  tick.write(CSR, 5, clock.now());
  clock.advance(held);
  EXPECT_TRUE(countflag());
}

TEST_F(SysTickTest, InterruptPendsAtEveryWrapOnlyWithTickInt) {
  program(999, 7);
  EXPECT_EQ(tick.next_event(), 1000u);
  EXPECT_EQ(told.next, 1000u) << "the scheduler was told";
  // Passes the wraps at 1000, 2000 and 3000 in a single step, which leaves 4000 as the next.
  clock.advance(3500);
  tick.update(clock.now());
  EXPECT_EQ(pended, 1u) << "wraps already passed pend once, as the exception is a single pending bit";
  EXPECT_EQ(tick.next_event(), 4000u);
  tick.write(CSR, 5, clock.now());  // TICKINT off
  EXPECT_EQ(tick.next_event(), kNever);
  EXPECT_EQ(told.next, kNever);
}

TEST_F(SysTickTest, PolledCountFlagAsksToSkipToTheWrap) {
  program(71999, 5);
  clock.advance(100);
  EXPECT_FALSE(countflag());
  // An absolute time, not a distance: the wrap stays at 72000 although the poll came at 100.
  EXPECT_EQ(told.flag_change, 72000u);
}

TEST_F(SysTickTest, ExternalReferenceCountsAtAnEighthOfTheCoreClock) {
  program(8, 1);  // CLKSOURCE = 0: HCLK / 8
  // A reload of 8 makes 9 counts of 8 cycles, so the flag rises at cycle 72 and not at 71.
  clock.advance(8 * 9 - 1);
  EXPECT_FALSE(countflag());
  clock.advance(1);
  EXPECT_TRUE(countflag());
}

}  // namespace
}  // namespace kestrel::sim
