// Lockstep execution of two CPUs over identical copies of the same memory:
// after every step the harness compares the registers, the APSR flags, the IT
// state, how the step ended, and the writable memory, and on the first
// difference describes the instruction, the state before and both states
// after.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/lockstep/cpu_state.h"
#include "tools/lockstep/disassembler.h"
#include "tools/lockstep/reference_cpu.h"

namespace kestrel::lockstep {

struct Divergence {
  std::uint32_t pc = 0;
  std::string instruction;  // disassembly of what ran (an IT block line by line)
  CpuState before, ours, reference;
  StepOutcome ours_outcome, reference_outcome;
  std::vector<std::uint32_t> memory;  // addresses whose bytes differ (the first few)
  std::string ours_name, reference_name;

  bool outcome_differs() const { return !ours_outcome.same_as(reference_outcome); }
  std::string report() const;
};

// Makes the CPU under test over the harness's copy of the memory.
using CpuFactory = std::function<std::unique_ptr<SteppedCpu>(const std::vector<MappedWindow>&)>;

class Lockstep {
 public:
  // Each window is allocated twice (4 KiB aligned, zero filled): one copy for
  // the CPU under test, one for the reference Unicorn.
  Lockstep(const std::vector<Window>& windows, const CpuFactory& ours);
  ~Lockstep();

  // Writes both copies; code written to an executable window is forgotten
  // by both CPUs' translation caches.
  void write(std::uint32_t address, const void* data, std::size_t size);

  void set_state(const CpuState& s);
  CpuState state() const { return ours_->state(); }
  void clear_exclusive();

  // One step on both (see SteppedCpu::step): nothing when they agree.
  std::optional<Divergence> step();
  // How the last step ended on the CPU under test.
  const StepOutcome& last_outcome() const { return last_outcome_; }
  // After a divergence: the CPU under test takes the reference's state and memory.
  void resync();

  SteppedCpu& ours() { return *ours_; }
  ReferenceCpu& reference() { return *reference_; }
  std::string disassemble(std::uint32_t address, unsigned count) const;

 private:
  struct Bytes;
  const Bytes* find(std::uint32_t address, std::size_t size) const;
  std::uint8_t* ours_bytes(std::uint32_t address);

  std::vector<Window> windows_;
  std::vector<Bytes> ours_mem_, ref_mem_;
  std::unique_ptr<SteppedCpu> ours_;
  std::unique_ptr<ReferenceCpu> reference_;
  Disassembler disassembler_;
  StepOutcome last_outcome_;
};

}  // namespace kestrel::lockstep
