// The scheduler keeps every model's next event as told and serves only the
// models that are due; polling fast-forward.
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

TEST_F(SchedulerTest, AnUpdateThatMakesOthersDueIsFollowedInOrderAdded) {
  // m, added between a and b, makes both due when it is served: b comes
  // after it and is served in the same pass, a only at the next service.
  struct Arming : OneEvent {
    OneEvent *before = nullptr, *after = nullptr;
    void update(Cycles now) override {
      OneEvent::update(now);
      before->move_to(now);
      after->move_to(now);
    }
  };
  Clock c;
  Reporter r{c};
  SysTick st{r, [] {}};
  Scheduler s{c, st};
  OneEvent a, b;
  Arming m;
  m.before = &a;
  m.after = &b;
  for (Timed* t : {static_cast<Timed*>(&a), static_cast<Timed*>(&m), static_cast<Timed*>(&b)}) s.add(*t);
  s.begin_run(1000);
  m.move_to(100);
  c.advance_to(100);
  s.service();
  EXPECT_EQ(m.updates, 1);
  EXPECT_EQ(b.updates, 1);
  EXPECT_EQ(a.updates, 0);
  EXPECT_EQ(s.deadline(), 100u) << "a is still due";
  s.service();
  EXPECT_EQ(a.updates, 1);
  EXPECT_EQ(s.deadline(), 1000u);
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

// Polling fast-forward: a confirmed polling loop jumps to the next device
// event, never past one its read did not see.

// Bytes arriving every `period` from `first` on, as a serial line delivers
// them, and a status register whose flag only an arrival sets.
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
  // A read of the flag, found clear: only another event can set it.
  void status_read() const { flag_changes_at(kUnchanging); }
};

class PollingTest : public ::testing::Test {
 protected:
  PollingTest() {
    scheduler.add(line);
    scheduler.begin_run(kRunEnd);
  }
  // One read of the status register.
  bool poll(std::uint32_t value) {
    line.status_read();
    return scheduler.note_read(0x40013800, 0x080004b6, value);
  }

  static constexpr Cycles kRunEnd = 1'000'000;
  Clock clock;
  Reporter reporter{clock};
  SysTick systick{reporter, [] {}};
  Arrivals line{1000, 6250};
  Scheduler scheduler{clock, systick};
};

TEST_F(PollingTest, ConfirmedPollJumpsToTheNextEvent) {
  clock.advance_to(100);
  EXPECT_FALSE(poll(0)) << "a single read is not yet a polling loop";
  EXPECT_TRUE(poll(0));
  EXPECT_EQ(scheduler.take_pending_skip(), 1000u);
}

// Under the cycle model a read sees the register at the start of its
// instruction, which may end past the next event: the skip must stop there
// (the loop reads again and finds the byte), not go on to the event after it.
TEST_F(PollingTest, PollWhoseInstructionEndsPastAnEventDoesNotSkipIt) {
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
