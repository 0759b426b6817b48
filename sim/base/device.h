// The common shape of every memory-mapped model: state, reset(), register
// read/write by offset, and its own notion of when it next changes by itself.
//
// Board time reaches a model only as an argument: every call that happens at
// a time (a register access, a reset, a pin change, a byte on a bus) carries
// `now`. A model tells time about itself through one door, the EventQueue of
// the scheduler that serves it: when its next event moved, and when a status
// flag the firmware polls will change.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "sim/base/clock.h"

namespace kestrel::sim {

// Interrupt lines into the NVIC. Peripheral interrupts are level signals:
// the line stays high while the peripheral's condition and enable hold.
class IrqSink {
 public:
  virtual ~IrqSink() = default;
  virtual void set_irq_level(unsigned irq, bool high) = 0;
};

// The scheduler as the timed models see it.
class EventQueue {
 public:
  virtual ~EventQueue() = default;
  // The model in `slot` now has its next event at `at` (kNever: none).
  virtual void reschedule(unsigned slot, Cycles at) = 0;
  // A status flag the firmware just read is not set yet, and nothing but
  // time sets it before `at` (kUnchanging: only another model's event can
  // change it). Spinning on it until then changes nothing else, so a
  // confirmed polling loop may jump there (bounded by any earlier event).
  virtual void flag_changes_at(Cycles at) = 0;
};

// Anything whose state changes by itself as board time passes.
class Timed {
 public:
  virtual ~Timed() = default;
  // The board time at which the state next changes without any register
  // access (a character finished, a timer wrapped), or kNever. When that
  // time is reached the board calls update(now), where the model brings its
  // state forward and sets its interrupt line.
  virtual Cycles next_event() const { return kNever; }
  virtual void update(Cycles /*now*/) {}

  // The scheduler that serves this model, which asks next_event() once when
  // it adds the model and after each update(); any other change of
  // next_event() the model tells it through reschedule().
  void join(EventQueue& queue, unsigned slot) {
    queue_ = &queue;
    slot_ = slot;
  }

 protected:
  void reschedule() const {
    if (queue_) queue_->reschedule(slot_, next_event());
  }
  void flag_changes_at(Cycles at) const {
    if (queue_) queue_->flag_changes_at(at);
  }

 private:
  EventQueue* queue_ = nullptr;
  unsigned slot_ = 0;
};

class MmioDevice : public Timed {
 public:
  virtual std::string name() const = 0;
  // Power-on reset (or the RCC's peripheral reset) at board time `now`.
  virtual void reset(Cycles now) = 0;

  // An access at board time `now`. `offset` is relative to the device's
  // base; `size` is 1, 2 or 4 bytes.
  virtual std::uint32_t read(std::uint32_t offset, unsigned size, Cycles now) = 0;
  virtual void write(std::uint32_t offset, std::uint32_t value, unsigned size, Cycles now) = 0;
};

// Wait states of the core's accesses to the device windows (bus bridges,
// external memory controller), beyond the load or store's own data cycle,
// in HCLK cycles. Every address sits behind a port (a bus bridge, a memory
// controller's region) that the core looks up once per 1 KiB slot. The
// ports' figures are worked out by refresh() and kept until one of the
// counters named with depends_on() moves (a new clock tree, new controller
// timing), so that the core times an access inline, without a call.
class BusTiming {
 public:
  static constexpr unsigned kPorts = 4;
  struct Port {
    // Wait states of a read and of a write; for a queued port, the length
    // of one transaction in HCLK.
    unsigned read = 0, write = 0;
    // Transactions run one at a time, each after the one before it: a
    // write leaves through the core's write buffer once the port is free,
    // a read also waits for its data (its own data cycle is in the load's
    // cost).
    bool queued = false;
  };

  virtual ~BusTiming() = default;
  // The port of a device-window address (0: none, no wait states); the same
  // for every address of a 1 KiB slot.
  virtual unsigned port(std::uint32_t address) const = 0;

  // An access through `port` that starts at core cycle `core_cycle()` (asked
  // only for a queued port).
  template <class CoreCycle>
  unsigned port_wait_states(unsigned port, bool write, CoreCycle&& core_cycle) {
    if (stale()) refresh_ports();
    const Port& p = ports_[port];
    unsigned figure = write ? p.write : p.read;
    if (!p.queued) return figure;
    std::uint64_t now = core_cycle();
    std::uint64_t start = now > busy_until_[port] ? now : busy_until_[port];
    busy_until_[port] = start + figure;
    return static_cast<unsigned>(start - now) + (write ? 0 : figure - 1);
  }
  unsigned wait_states(std::uint32_t address, bool write, std::uint64_t core_cycle) {
    return port_wait_states(port(address), write, [core_cycle] { return core_cycle; });
  }

 protected:
  // The ports' figures stay valid while `counter` keeps its value.
  void depends_on(const std::uint32_t& counter) {
    for (auto& c : counters_)
      if (c == &kFixed) {
        c = &counter;
        refreshed_ = false;
        return;
      }
    throw std::logic_error("bus timing: more counters than it keeps");
  }
  virtual void refresh(std::array<Port, kPorts>& ports) = 0;
  // Power-on: every queued port idle.
  void clear_queues() { busy_until_.fill(0); }

 private:
  static constexpr std::uint32_t kFixed = 0;
  bool stale() const { return *counters_[0] != seen_[0] || *counters_[1] != seen_[1] || !refreshed_; }
  void refresh_ports() {
    for (std::size_t i = 0; i < counters_.size(); ++i) seen_[i] = *counters_[i];
    refreshed_ = true;
    refresh(ports_);
  }

  std::array<const std::uint32_t*, 2> counters_{&kFixed, &kFixed};
  std::array<std::uint32_t, 2> seen_{};
  bool refreshed_ = false;
  std::array<Port, kPorts> ports_{};
  std::array<std::uint64_t, kPorts> busy_until_{};
};

// A device on an 8080-style 16-bit parallel bus (what the FSMC drives in its
// SRAM modes): dc is the data/command line.
class ParallelBusDevice {
 public:
  virtual ~ParallelBusDevice() = default;
  virtual void bus_write(bool dc, std::uint16_t value, Cycles now) = 0;
};

}  // namespace kestrel::sim
