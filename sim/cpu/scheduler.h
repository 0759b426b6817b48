// Board time around the core: the timed models (devices and SysTick), the
// deadline the engine may run to (the run's end or the earliest device
// event), and polling fast-forward (a confirmed polling loop jumps to the
// time its flag changes).
//
// The next event of every model is kept here and the earliest of them is
// known at all times: a model tells its changes through EventQueue (see
// sim/base/device.h), so serving the models costs nothing while none is due.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "sim/base/clock.h"
#include "sim/base/device.h"
#include "sim/cpu/systick.h"

namespace kestrel::sim {

class Scheduler : private EventQueue {
 public:
  Scheduler(Clock& clock, SysTick& systick) : clock_(clock) { add(systick); }
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Models whose next_event()/update() the core drives, served in the order
  // added (SysTick first); each counts once.
  void add(Timed& model);

  // Starts a run that ends at `run_deadline`. Every model is asked for its
  // next event again: what a front end or test changed between runs counts.
  void begin_run(Cycles run_deadline);
  Cycles run_deadline() const { return run_deadline_; }
  // Brings every model whose event is due up to now.
  void service();
  // The earliest of the run's end and every model's next event.
  Cycles deadline() const { return std::min(run_deadline_, device_events_); }
  // The deadline handed to the engine for its next run.
  Cycles engine_deadline() {
    moved_earlier_ = false;
    return deadline();
  }
  // True (once) when a model's event came before the deadline last handed
  // to the engine, which must then stop and be given the new one.
  bool take_moved_earlier() {
    bool m = moved_earlier_;
    moved_earlier_ = false;
    return m;
  }
  // The earliest event of any model.
  Cycles device_events() const { return device_events_; }
  bool no_future_events() const { return device_events_ == kNever; }

  // Polling: a device tells when a status flag it reports while not yet set
  // will change (EventQueue::flag_changes_at). Only a polling loop may be
  // skipped: the same read from the same instruction twice running, with no
  // other access in between. True: a skip is pending and the engine should stop.
  bool note_read(std::uint32_t address, std::uint32_t pc, std::uint32_t value);
  // Anything that is not a repeat of the poll (a write, a handler, a step).
  void forget_poll() { last_access_ = 0xFFFFFFFF; }
  void cancel_skip() { pending_skip_ = kNever; }
  bool skip_pending() const { return pending_skip_ != kNever; }
  // The board time the pending skip jumps to, bounded by the deadline (now
  // when none is pending). A skip cut short only by the end of the run
  // carries on at the start of the next one, so that where a run is split
  // never changes what it computes.
  Cycles take_pending_skip();

  // Polling state, kept aside while a debugger reads the devices.
  struct PollState {
    std::uint32_t last_access, last_pc;
    std::uint64_t last_value;
    Cycles pending_skip;
  };
  PollState poll_state() const { return {last_access_, last_pc_, last_value_, pending_skip_}; }
  void restore(const PollState& s) {
    flag_change_ = kNever;
    last_access_ = s.last_access;
    last_pc_ = s.last_pc;
    last_value_ = s.last_value;
    pending_skip_ = s.pending_skip;
  }

  // Checks at every service() that each model's next event is the one it
  // told (a model that forgot to tell a change throws std::logic_error).
  // For tests: it asks every model, as a scheduler without a queue would.
  void set_audit(bool on) { audit_ = on; }

 private:
  static constexpr std::size_t kMaxModels = 64;  // one bit each in armed_

  void set_next(unsigned slot, Cycles at) {
    next_[slot] = at;
    if (at == kNever)
      armed_ &= ~(std::uint64_t(1) << slot);
    else
      armed_ |= std::uint64_t(1) << slot;
  }
  void reschedule(unsigned slot, Cycles at) override;
  void flag_changes_at(Cycles at) override { flag_change_ = std::min(flag_change_, at); }
  void find_earliest();
  void audit() const;

  Clock& clock_;
  std::vector<Timed*> models_;
  std::vector<Cycles> next_;       // each model's next event, as last told
  std::uint64_t armed_ = 0;        // bit i: model i has an event (next_[i] is not kNever)
  Cycles device_events_ = kNever;  // the earliest of next_
  Cycles run_deadline_ = 0;
  bool moved_earlier_ = false;
  bool audit_ = false;
  Cycles flag_change_ = kNever;   // told by the device the last read reached
  Cycles pending_skip_ = kNever;  // a confirmed polling loop may jump here
  std::uint32_t last_access_ = 0xFFFFFFFF, last_pc_ = 0;
  std::uint64_t last_value_ = 0;
};

}  // namespace kestrel::sim
