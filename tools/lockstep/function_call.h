// Calls of single functions of a firmware ELF on two CPUs in lockstep:
// the image's flash and RAM as windows, .data initialised as the startup
// code would, a fresh stack at the top of RAM, and a return trap.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "sim/cpu/elf_image.h"
#include "tools/lockstep/lockstep.h"

namespace kestrel::lockstep {

class FunctionLockstep {
 public:
  static constexpr std::uint32_t kFlashBase = 0x08000000;
  static constexpr std::uint32_t kFlashSize = 0x80000;
  static constexpr std::uint32_t kRamBase = 0x20000000;
  static constexpr std::uint32_t kRamSize = 0x10000;
  // Called functions return here: the last word of flash, a "b ." the image never reaches.
  static constexpr std::uint32_t kReturnTrap = kFlashBase + kFlashSize - 4;
  // Free RAM for arguments passed by pointer, far from the image's data and its stack.
  static constexpr std::uint32_t kScratch = kRamBase + 0x8000;

  FunctionLockstep(const sim::ElfImage& image, const CpuFactory& ours);

  struct Result {
    std::optional<Divergence> divergence;  // the first difference, where the call stopped
    std::uint64_t steps = 0;
    std::uint32_t r0 = 0, r1 = 0;          // the return value (a double or 64-bit result in both)
  };
  // Runs `function` with up to four word arguments until it returns, faults
  // or differs. Throws when it neither returns nor stops within `max_steps`.
  Result call(const std::string& function, std::initializer_list<std::uint32_t> args,
              std::uint64_t max_steps = 2'000'000);

  Lockstep& lockstep() { return lockstep_; }

 private:
  const sim::ElfImage& image_;
  Lockstep lockstep_;
  std::uint32_t stack_top_ = 0;
};

}  // namespace kestrel::lockstep
