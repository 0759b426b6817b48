// The common shape of every memory-mapped model: state, reset(), register
// read/write by offset, and its own notion of when it next changes by itself.
#pragma once

#include <cstdint>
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
};

class MmioDevice : public Timed {
 public:

  virtual std::string name() const = 0;
  virtual void reset() = 0;

  // `offset` is relative to the device's base; `size` is 1, 2 or 4 bytes.
  virtual std::uint32_t read(std::uint32_t offset, unsigned size) = 0;
  virtual void write(std::uint32_t offset, std::uint32_t value, unsigned size) = 0;
};

}  // namespace kestrel::sim
