// Polling fast-forward at the scheduler: a confirmed polling loop jumps to
// the next device event, never past one its read did not see.
#include <gtest/gtest.h>

#include "sim/cpu/scheduler.h"

namespace kestrel::sim {
namespace {

// Bytes arriving every `period` from `first` on, as a serial line delivers them.
struct Arrivals : Timed {
  Arrivals(Cycles first, Cycles every) : next(first), period(every) {}
  Cycles next, period;
  unsigned delivered = 0;
  Cycles next_event() const override { return next; }
  void update(Cycles now) override {
    while (next <= now) {
      ++delivered;
      next += period;
    }
  }
};

class SchedulerTest : public ::testing::Test {
 protected:
  SchedulerTest() {
    scheduler.add(line);
    scheduler.begin_run(kRunEnd);
    scheduler.recompute_deadline();
  }
  // One read of a status register that asks to skip until anything happens.
  bool poll(std::uint32_t value) {
    clock.request_skip_to(kNever - 1);
    return scheduler.note_read(0x40013800, 0x080004b6, value);
  }

  static constexpr Cycles kRunEnd = 1'000'000;
  Clock clock;
  Reporter reporter{clock};
  SysTick systick{clock, reporter, [] {}};
  Arrivals line{1000, 6250};
  Scheduler scheduler{clock, systick};
};

TEST_F(SchedulerTest, ConfirmedPollJumpsToTheNextEvent) {
  clock.advance_to(100);
  EXPECT_FALSE(poll(0)) << "a single read is not yet a polling loop";
  EXPECT_TRUE(poll(0));
  EXPECT_EQ(scheduler.take_pending_skip(), 1000u);
}

// Under the cycle model a read sees the register at the start of its
// instruction, which may end past the next event: the skip must stop there
// (the loop reads again and finds the byte), not go on to the event after it.
TEST_F(SchedulerTest, PollWhoseInstructionEndsPastAnEventDoesNotSkipIt) {
  clock.advance_to(998);
  poll(0);
  ASSERT_TRUE(poll(0));
  clock.advance_to(1001);  // the load's cycles end past the arrival
  scheduler.service();
  EXPECT_EQ(line.delivered, 1u);
  EXPECT_EQ(scheduler.take_pending_skip(), 1001u) << "no jump over the arrival at 1000 to the one at 7250";
}

}  // namespace
}  // namespace kestrel::sim
