// The reference CPU: Unicorn on its own, single-stepped, with no part of the
// simulator between it and the code. Unicorn emulates a Cortex-M33 whatever
// model is selected, so it also runs the ARMv8-M and DSP instructions that a
// Cortex-M3 does not have.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/lockstep/cpu_state.h"

struct uc_struct;

namespace kestrel::lockstep {

struct MappedWindow {
  Window window;
  std::uint8_t* bytes;  // stays owned by the caller, valid for the CPU's lifetime
};

class ReferenceCpu : public SteppedCpu {
 public:
  // Stepping keeps a hook on every instruction for step(); FreeRunning has
  // none, for run() at Unicorn's full speed.
  enum class Use { Stepping, FreeRunning };
  // Windows must be 4 KiB aligned multiples of 4 KiB (Unicorn's page size).
  explicit ReferenceCpu(const std::vector<MappedWindow>& windows, Use use = Use::Stepping);
  ~ReferenceCpu() override;
  ReferenceCpu(const ReferenceCpu&) = delete;
  ReferenceCpu& operator=(const ReferenceCpu&) = delete;

  std::string name() const override { return "unicorn"; }
  CpuState state() const override;
  void set_state(const CpuState& s) override;
  // One instruction, or an IT block whole. Unicorn 2.0.1 cannot stop inside
  // an IT block: its instruction count leaves out the IT instruction and the
  // guarded instructions whose condition fails, and a stop it asks for
  // inside the block either waits for the block's end or, after an
  // instruction that ends its translation block (an MSR, a flag-setting
  // instruction), leaves the PC at the instruction just executed with IT
  // state 0. So an IT block runs until the PC leaves it: to the address
  // after its last instruction, or wherever a branch there goes.
  StepOutcome step() override;
  void code_changed(std::uint32_t address, std::uint32_t size) override;
  void clear_exclusive() override;

  std::uint32_t reg(unsigned n) const;
  void set_reg(unsigned n, std::uint32_t value);

  // Runs freely (no per-instruction hook) from the PC until an exception,
  // a memory error, or the PC reaching `stop_at`. Outcome Executed: the PC
  // reached `stop_at`. Breakpoint: a BKPT at the PC, not executed.
  StepOutcome run(std::uint32_t stop_at);

  // From now on count every instruction executed (a hook on each: slow).
  void count_instructions();
  std::uint64_t instructions() const { return instructions_; }

  // How often step() had to translate what Unicorn reported into what the
  // architecture says happened (see step()), by kind.
  const std::map<std::string, std::uint64_t>& corrections() const { return corrections_; }

 private:
  StepOutcome outcome_of(int err);
  StepOutcome corrected(int err, std::uint32_t pc, std::uint16_t opcode);

  uc_struct* uc_ = nullptr;
  std::optional<std::uint32_t> exception_;      // QEMU exception number from the interrupt hook
  std::optional<std::pair<int, std::uint64_t>> bad_access_;  // memory hook: access type, address
  std::vector<std::uint8_t> clrex_page_;
  bool pending_invstate_ = false;
  // While an IT block runs: its addresses (the IT instruction included).
  std::uint32_t it_first_ = 0, it_end_ = 0;
  std::uint64_t instructions_ = 0;
  std::map<std::string, std::uint64_t> corrections_;

  friend void reference_code(uc_struct*, std::uint64_t, std::uint32_t, void*);
  friend void reference_count(uc_struct*, std::uint64_t, std::uint32_t, void*);
  friend void reference_interrupt(uc_struct*, std::uint32_t, void*);
  friend bool reference_bad_access(uc_struct*, int, std::uint64_t, int, std::int64_t, void*);
};

}  // namespace kestrel::lockstep
