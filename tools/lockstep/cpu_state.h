// What the lockstep harness compares between two CPUs after every step: the
// core registers, the APSR flags, the IT state, how the step ended, and the
// bytes of the data memory.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/cpu/engine.h"

namespace kestrel::lockstep {

struct CpuState {
  std::array<std::uint32_t, 16> r{};  // r13 is the main stack pointer, r15 the PC (Thumb bit clear)
  std::uint32_t apsr = 0;             // N Z C V Q in bits 31..27, everything else zero
  std::uint8_t itstate = 0;           // IT[7:0]: first condition in 7..4, the mask in 3..0

  bool operator==(const CpuState&) const = default;
};

constexpr std::uint32_t kApsrMask = 0xF8000000;
constexpr std::uint32_t kThumbBit = 1u << 24;

// IT[1:0] live in xPSR bits 26..25, IT[7:2] in bits 15..10.
inline std::uint8_t itstate_of(std::uint32_t xpsr) {
  return static_cast<std::uint8_t>(((xpsr >> 25) & 3) | (((xpsr >> 10) & 0x3F) << 2));
}
inline std::uint32_t xpsr_of(const CpuState& s) {
  return (s.apsr & kApsrMask) | kThumbBit | (std::uint32_t(s.itstate & 3) << 25) | (std::uint32_t(s.itstate >> 2) << 10);
}

// How a step ended, in terms both CPUs can be mapped to.
struct StepOutcome {
  enum Kind { Executed, Fault, SupervisorCall, Breakpoint, Other };
  Kind kind = Executed;
  sim::FaultKind fault = sim::FaultKind::UndefinedInstruction;  // for Fault
  std::string detail;  // for Other: what the CPU said

  bool same_as(const StepOutcome& o) const {
    return kind == o.kind && (kind != Fault || fault == o.fault) && (kind != Other || detail == o.detail);
  }
};

std::string to_string(sim::FaultKind kind);
std::string to_string(const StepOutcome& outcome);
// "r0 0x00000001 r1 ... pc ...  N Z C V Q  IT 0x00" on two lines.
std::string to_string(const CpuState& s);

// A region of host memory the CPUs address directly.
struct Window {
  std::uint32_t base;
  std::uint32_t size;
  bool writable;
  bool executable;
};

// One CPU as the harness drives it: set the state, step, read the state.
class SteppedCpu {
 public:
  virtual ~SteppedCpu() = default;
  virtual std::string name() const = 0;
  virtual CpuState state() const = 0;
  virtual void set_state(const CpuState& s) = 0;
  // Executes the instruction at the PC; an IT instruction, or any inside
  // an IT block, together with the rest of the block. After a fault the
  // state is the one before the faulting instruction.
  virtual StepOutcome step() = 0;
  // The harness wrote code bytes behind the CPU's back.
  virtual void code_changed(std::uint32_t address, std::uint32_t size) = 0;
  virtual void clear_exclusive() = 0;
};

}  // namespace kestrel::lockstep
