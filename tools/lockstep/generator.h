// Random Thumb/Thumb-2 test cases for lockstep runs: short blocks of code
// covering every encoding class of the Cortex-M3 instruction set, with
// random operands and flags, memory accesses kept inside a RAM window, and
// only forward branches, so that every case runs off the end of its block.
// The same seed gives the same cases.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tools/lockstep/cpu_state.h"

namespace kestrel::lockstep {

struct CaseLayout {
  std::uint32_t code_base = 0x08000000;
  std::uint32_t code_size = 0x1000;
  std::uint32_t data_base = 0x20000000;
  std::uint32_t data_size = 0x2000;
};

// An encoding class, and whether a Cortex-M3 has it at all.
struct InstructionClass {
  const char* name;
  bool absent_on_m3;  // DSP extension (ARMv7E-M) or ARMv8-M: undefined on a Cortex-M3
};

const std::vector<InstructionClass>& instruction_classes();

struct GeneratedInstruction {
  int klass;            // index into instruction_classes()
  unsigned count = 1;   // instructions this step retires (an IT block: the IT and the ones it guards)
  bool unaligned = false;  // an LDM/STM/LDRD/STRD given a base that is not word aligned, on purpose
};

struct TestCase {
  std::vector<std::uint16_t> code;  // placed at CaseLayout::code_base
  std::uint32_t end = 0;            // the case is over when the PC gets here
  CpuState initial;
  std::map<std::uint32_t, GeneratedInstruction> at;  // what starts at each instruction address
  bool uses_exclusive = false;
  // The first instruction may run as the last one of an IT block (a case
  // may start with the IT state of an interrupted block, as after an
  // exception return).
  bool may_start_in_it_block = false;
};

class Generator {
 public:
  explicit Generator(std::uint64_t seed, CaseLayout layout = {});
  TestCase next();
  // New random registers and flags for the same code (the set-up inside the
  // code keeps memory accesses and branches where they belong).
  void vary(TestCase& c);
  // Random bytes for a memory window (the data RAM, or the code window
  // around the blocks, which literal loads read).
  void fill(std::vector<std::uint8_t>& bytes);
  const CaseLayout& layout() const { return layout_; }

 private:
  struct Impl;
  CaseLayout layout_;
  std::mt19937_64 rng_;
};

}  // namespace kestrel::lockstep
