// Shared fakes for the peripheral model tests: an interrupt controller that
// records line levels, a pin net that records drive changes, a scheduler
// that records what the models tell it, and a chip set up the way the
// firmware's clock start-up leaves it.
#pragma once

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "sim/base/clock.h"
#include "sim/base/device.h"
#include "sim/base/pins.h"
#include "sim/base/report.h"
#include "sim/soc/rcc.h"

namespace kestrel::sim::soc::test {

struct FakeIrq : IrqSink {
  std::map<unsigned, bool> level;
  std::vector<std::pair<unsigned, bool>> history;
  void set_irq_level(unsigned irq, bool high) override {
    level[irq] = high;
    history.emplace_back(irq, high);
  }
  bool high(unsigned irq) const {
    auto it = level.find(irq);
    return it != level.end() && it->second;
  }
};

// The scheduler's door as the models see it: keeps each model's next event
// as told, and the earliest time a polled flag was said to change.
struct FakeQueue : EventQueue {
  std::map<unsigned, Cycles> next;
  Cycles flag_change = kNever;
  void reschedule(unsigned slot, Cycles at) override { next[slot] = at; }
  void flag_changes_at(Cycles at) override { flag_change = std::min(flag_change, at); }
  // What the last reads said, forgotten once taken (as a scheduler does).
  Cycles take_flag_change() { return std::exchange(flag_change, kNever); }
};

struct FakeNet : PinNet {
  std::vector<std::pair<PinDrive, Cycles>> changes;
  bool wire = false;
  void mcu_drive_changed(PinDrive drive, Cycles now) override { changes.emplace_back(drive, now); }
  bool level(Cycles) const override { return wire; }
};

// Brings the clock tree up as the reset handler's clock set-up does: HSE on,
// wait for it, flash wait states, prescalers (AHB /1, APB2 /1, APB1 /2),
// PLL = HSE x 9, wait for lock, switch, wait for SWS.
// `events` is the queue `rcc` joined: the PLL wait skips to its lock.
inline void bring_up_72mhz(Clock& clock, Rcc& rcc, FakeQueue& events) {
  rcc.write(Rcc::kCr, rcc.read(Rcc::kCr, 4, clock.now()) | (1u << 16), 4, clock.now());
  while (!(rcc.read(Rcc::kCr, 4, clock.now()) & (1u << 17))) clock.advance(10);
  rcc.write(Rcc::kCfgr, (0u << 4) | (4u << 8) | (0u << 11) | (1u << 16) | (7u << 18), 4, clock.now());
  rcc.write(Rcc::kCr, rcc.read(Rcc::kCr, 4, clock.now()) | (1u << 24), 4, clock.now());
  while (!(rcc.read(Rcc::kCr, 4, clock.now()) & (1u << 25))) {
    Cycles skip = events.take_flag_change();
    skip == kNever ? clock.advance(1) : clock.advance_to(skip);
  }
  rcc.write(Rcc::kCfgr, rcc.read(Rcc::kCfgr, 4, clock.now()) | 2u, 4, clock.now());
  while (((rcc.read(Rcc::kCfgr, 4, clock.now()) >> 2) & 3u) != 2) clock.advance(1);
}

// Runs a device's own timeline up to `t`, as the board's run loop does.
inline void run_until(Clock& clock, MmioDevice& dev, Cycles t) {
  for (Cycles e = dev.next_event(); e <= t; e = dev.next_event()) {
    clock.advance_to(e);
    dev.update(e);
  }
  clock.advance_to(t);
}

}  // namespace kestrel::sim::soc::test
