/*
 * Prepares flash and RAM for a firmware image, then runs single functions of it on both CPUs step
 * by step. The constructor does the memory set-up once; call() sets only registers, so what one
 * call writes to RAM is still there for the next. A call ends when the PC reaches the return trap
 * or the CPUs differ, and throws on any other stop.
 */
#include "tools/lockstep/function_call.h"

#include <stdexcept>
#include <vector>

namespace kestrel::lockstep {

FunctionLockstep::FunctionLockstep(const sim::ElfImage& image, const CpuFactory& ours)
    : image_(image),
      lockstep_({Window{kFlashBase, kFlashSize, false, true}, Window{kRamBase, kRamSize, true, false}}, ours) {
  // The lower bound is tested first so that the subtraction cannot wrap. Segments loaded outside
  // flash are skipped.
  for (const sim::ElfSegment& s : image.segments())
    if (s.load_address >= kFlashBase && s.load_address - kFlashBase + s.bytes.size() <= kFlashSize)
      lockstep_.write(s.load_address, s.bytes.data(), s.bytes.size());
  // What the startup code does before main: .data from its flash copy.
  std::uint32_t sdata = image.address_of("_sdata"), edata = image.address_of("_edata");
  std::vector<std::uint8_t> data = image.bytes_at(image.address_of("_sidata"), edata - sdata);
  if (!data.empty()) lockstep_.write(sdata, data.data(), data.size());
  const std::uint16_t branch_to_self = 0xE7FE;
  lockstep_.write(kReturnTrap, &branch_to_self, sizeof branch_to_self);
  std::vector<std::uint8_t> vector0 = image.bytes_at(kFlashBase, 4);
  if (vector0.size() != 4) throw std::runtime_error(image.path() + ": no vector table at the start of flash");
  // The first vector is the initial stack pointer, little-endian; it is rounded down to the 8-byte
  // alignment the ARM procedure call standard asks for.
  stack_top_ = (vector0[0] | vector0[1] << 8 | vector0[2] << 16 | std::uint32_t(vector0[3]) << 24) & ~7u;
}

FunctionLockstep::Result FunctionLockstep::call(const std::string& function, std::initializer_list<std::uint32_t> args,
                                                std::uint64_t max_steps) {
  if (args.size() > 4) throw std::invalid_argument("at most four register arguments");
  CpuState s;
  unsigned r = 0;
  for (std::uint32_t a : args) s.r[r++] = a;
  s.r[13] = stack_top_;
  // Bit 0 keeps the return in Thumb state; the loop compares without it because r[15] holds the PC
  // with that bit clear.
  s.r[14] = kReturnTrap | 1;
  s.r[15] = image_.address_of(function);
  lockstep_.set_state(s);
  Result result;
  while (lockstep_.state().r[15] != kReturnTrap) {
    // Tested before stepping, so exactly max_steps steps may run.
    if (result.steps == max_steps)
      throw std::runtime_error(function + " did not return within " + std::to_string(max_steps) + " steps");
    ++result.steps;
    result.divergence = lockstep_.step();
    if (result.divergence) return result;
    if (lockstep_.last_outcome().kind != StepOutcome::Executed)
      throw std::runtime_error(function + " stopped on both CPUs: " + to_string(lockstep_.last_outcome()) + " at " +
                               image_.describe(lockstep_.state().r[15]));
  }
  result.r0 = lockstep_.state().r[0];
  result.r1 = lockstep_.state().r[1];
  return result;
}

}  // namespace kestrel::lockstep
