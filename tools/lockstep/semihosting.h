// Runs a bare-metal image that talks ARM semihosting (BKPT 0xAB: SYS_WRITE0
// and SYS_EXIT) on our engine or on Unicorn, with flash at 0 and 64 KiB of
// RAM at 0x20000000 as on QEMU's lm3s6965evb, and collects what it prints.
#pragma once

#include <cstdint>
#include <string>

#include "sim/cpu/elf_image.h"

namespace kestrel::lockstep {

enum class RunnerEngine { Own, Unicorn };

struct SemihostedRun {
  std::string output;            // everything SYS_WRITE0 printed
  bool exited = false;           // the image called SYS_EXIT
  int exit_code = 0;             // 0: ADP_Stopped_ApplicationExit, 1: any other reason
  std::string error;             // why the run ended otherwise (a fault, an unknown call, the budget)
  std::uint64_t instructions = 0;  // retired instructions (Unicorn: only when asked to count)
  double seconds = 0;            // host time of the run alone (set-up excluded)
};

// `count`: Unicorn counts instructions through a hook on every one, many
// times slower (our engine always counts, at no cost).
SemihostedRun run_semihosted(const sim::ElfImage& image, RunnerEngine engine, bool count = false,
                             std::uint64_t max_instructions = 20'000'000'000ull);

}  // namespace kestrel::lockstep
