// Virtual time of the simulated board.
//
// Time is counted in ticks of 72 MHz (a core cycle when HCLK is 72 MHz) and
// advanced only by executed instructions (their Cortex-M3 cycles at HCLK, or
// one 72 MHz cycle each without the cycle model: see sim/cpu/README.md) or
// by a fast-forward over a polling loop. Nothing here ever looks at the
// host's clock, so a run is reproducible bit for bit.
//
// The core moves the one Clock and hands `now` down with every call that
// happens at a time; device models never keep a reference to it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

namespace kestrel::sim {

using Cycles = std::uint64_t;

constexpr std::uint32_t kCoreHz = 72'000'000;
constexpr Cycles kNever = std::numeric_limits<Cycles>::max();
// For a polled flag that no passage of time changes: skip to the next event.
constexpr Cycles kUnchanging = kNever - 1;

constexpr Cycles cycles_from_us(std::uint64_t us) { return us * (kCoreHz / 1'000'000); }
constexpr Cycles cycles_from_ms(std::uint64_t ms) { return ms * (kCoreHz / 1'000); }
constexpr double seconds_from_cycles(Cycles c) { return static_cast<double>(c) / kCoreHz; }

class Clock {
 public:
  Cycles now() const { return now_; }

  // Called by the CPU as instructions retire.
  void advance(Cycles n) { now_ += n; }
  void advance_to(Cycles t) { now_ = std::max(now_, t); }

 private:
  Cycles now_ = 0;
};

}  // namespace kestrel::sim
