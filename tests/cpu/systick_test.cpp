// SysTick at register level: the counting, COUNTFLAG and interrupt timing
// that the firmware's delays rely on.
#include <gtest/gtest.h>

#include "sim/cpu/systick.h"

namespace kestrel::sim {
namespace {

class SysTickTest : public ::testing::Test {
 protected:
  enum : std::uint32_t { CSR = 0x0, RVR = 0x4, CVR = 0x8 };
  void program(std::uint32_t reload, std::uint32_t csr) {
    tick.write(RVR, reload);
    tick.write(CVR, 0);
    tick.write(CSR, csr);
  }
  bool countflag() { return tick.read(CSR) & SysTick::kCsrCountFlag; }

  Clock clock;
  Reporter reporter{clock};
  unsigned pended = 0;
  SysTick tick{clock, reporter, [this] { ++pended; }};
};

TEST_F(SysTickTest, FirstWrapComesOneFullPeriodAfterStart) {
  program(71999, 5);
  clock.advance(71999);
  EXPECT_FALSE(countflag());
  EXPECT_EQ(tick.read(CVR), 1u);
  clock.advance(1);
  EXPECT_EQ(tick.read(CVR), 0u);
  EXPECT_TRUE(countflag());
  EXPECT_FALSE(countflag()) << "reading SYST_CSR clears COUNTFLAG";
  clock.advance(1);
  EXPECT_EQ(tick.read(CVR), 71999u) << "reloads on the count after zero";
}

TEST_F(SysTickTest, DisablingHoldsTheCountAndEnablingResumesIt) {
  program(999, 5);
  clock.advance(300);
  tick.write(CSR, 4);
  std::uint32_t held = tick.read(CVR);
  clock.advance(5000);
  EXPECT_EQ(tick.read(CVR), held);
  EXPECT_FALSE(countflag());
  tick.write(CSR, 5);
  clock.advance(held);
  EXPECT_TRUE(countflag());
}

TEST_F(SysTickTest, InterruptPendsAtEveryWrapOnlyWithTickInt) {
  program(999, 7);
  EXPECT_EQ(tick.next_event(), 1000u);
  clock.advance(3500);
  tick.update(clock.now());
  EXPECT_EQ(pended, 1u) << "wraps already passed pend once, as the exception is a single pending bit";
  EXPECT_EQ(tick.next_event(), 4000u);
  tick.write(CSR, 5);  // TICKINT off
  EXPECT_EQ(tick.next_event(), kNever);
}

TEST_F(SysTickTest, PolledCountFlagAsksToSkipToTheWrap) {
  program(71999, 5);
  clock.advance(100);
  EXPECT_FALSE(countflag());
  EXPECT_EQ(clock.take_skip_request(), 72000u);
}

TEST_F(SysTickTest, ExternalReferenceCountsAtAnEighthOfTheCoreClock) {
  program(8, 1);  // CLKSOURCE = 0: HCLK / 8
  clock.advance(8 * 9 - 1);
  EXPECT_FALSE(countflag());
  clock.advance(1);
  EXPECT_TRUE(countflag());
}

}  // namespace
}  // namespace kestrel::sim
