// The scheduler keeps every model's next event as told and serves only the
// models that are due.
#include <gtest/gtest.h>

#include <stdexcept>

#include "sim/cpu/scheduler.h"

namespace kestrel::sim {
namespace {

// A model with one event, moved from outside (as a register write would).
struct OneEvent : Timed {
  Cycles at = kNever;
  int updates = 0;
  Cycles next_event() const override { return at; }
  void update(Cycles) override {
    ++updates;
    at = kNever;
  }
  void move_to(Cycles t, bool tell = true) {
    at = t;
    if (tell) reschedule();
  }
};

struct SchedulerTest : ::testing::Test {
  Clock clock;
  Reporter reporter{clock};
  SysTick systick{reporter, [] {}};
  Scheduler scheduler{clock, systick};
  OneEvent a, b;
  SchedulerTest() {
    scheduler.add(a);
    scheduler.add(b);
    scheduler.begin_run(1000);
  }
};

TEST_F(SchedulerTest, DeadlineFollowsWhatModelsTell) {
  EXPECT_EQ(scheduler.deadline(), 1000u) << "no events: the run's end";
  a.move_to(500);
  b.move_to(700);
  EXPECT_EQ(scheduler.deadline(), 500u);
  EXPECT_TRUE(scheduler.take_moved_earlier()) << "before the deadline the engine was given";
  a.move_to(900);  // the earliest moves later: the next one takes over
  EXPECT_EQ(scheduler.deadline(), 700u);
  EXPECT_FALSE(scheduler.take_moved_earlier());
  b.move_to(kNever);
  a.move_to(kNever);
  EXPECT_TRUE(scheduler.no_future_events());
}

TEST_F(SchedulerTest, ServesOnlyDueModelsInOrder) {
  a.move_to(100);
  b.move_to(200);
  clock.advance_to(150);
  scheduler.service();
  EXPECT_EQ(a.updates, 1);
  EXPECT_EQ(b.updates, 0);
  EXPECT_EQ(scheduler.deadline(), 200u);
  clock.advance_to(200);
  scheduler.service();
  EXPECT_EQ(b.updates, 1);
  EXPECT_EQ(scheduler.deadline(), 1000u);
}

TEST_F(SchedulerTest, EngineDeadlineClearsTheMovedEarlierFlag) {
  a.move_to(300);
  EXPECT_EQ(scheduler.engine_deadline(), 300u);
  EXPECT_FALSE(scheduler.take_moved_earlier());
  b.move_to(400);  // after what the engine runs to: no need to stop it
  EXPECT_FALSE(scheduler.take_moved_earlier());
}

TEST_F(SchedulerTest, AuditCatchesAModelThatDidNotTell) {
  scheduler.set_audit(true);
  a.move_to(100);
  EXPECT_NO_THROW(scheduler.service());
  b.move_to(50, false);
  EXPECT_THROW(scheduler.service(), std::logic_error);
  // A new run asks every model again.
  scheduler.begin_run(1000);
  EXPECT_EQ(scheduler.deadline(), 50u);
}

}  // namespace
}  // namespace kestrel::sim
