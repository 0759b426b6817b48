#include "tests/support/firmware_call.h"

namespace kestrel::test {

namespace {
constexpr std::uint32_t kIdleLoop = FirmwareCall::kReturnTrap + 4;
}

FirmwareCall::FirmwareCall(sim::CortexM3& cpu, const sim::ElfImage& image) : cpu_(cpu), image_(image) {
  cpu_.watch(kReturnTrap);
  const std::uint16_t branch_to_self = 0xE7FE;
  cpu_.write_memory(kIdleLoop, &branch_to_self, sizeof branch_to_self);
}

void FirmwareCall::idle(Cycles duration) {
  cpu_.set_reg(13, cpu_.read32(0) & ~7u);
  cpu_.set_reg(15, kIdleLoop);
  sim::StopReason why = cpu_.run_until(cpu_.clock().now() + duration);
  if (why != sim::StopReason::TimeLimit && why != sim::StopReason::Idle)
    throw std::runtime_error("the board stopped while idling: " + cpu_.fault_report());
}

std::uint32_t FirmwareCall::call(const std::string& function, std::initializer_list<std::uint32_t> args,
                                 Cycles budget) {
  if (args.size() > 4) throw std::invalid_argument("at most four register arguments");
  unsigned r = 0;
  for (std::uint32_t a : args) cpu_.set_reg(r++, a);
  std::uint32_t stack_top = cpu_.read32(0);
  cpu_.set_reg(13, stack_top & ~7u);
  cpu_.set_reg(14, kReturnTrap | 1);
  cpu_.set_reg(15, address(function));
  sim::StopReason why = cpu_.run_until(cpu_.clock().now() + budget);
  if (why == sim::StopReason::Watchpoint && cpu_.watch_hit() == kReturnTrap) return cpu_.reg(0);
  if (why == sim::StopReason::TimeLimit)
    throw std::runtime_error(function + " did not return within the cycle budget (pc " +
                             image_.describe(cpu_.reg(15)) + ")");
  throw std::runtime_error(function + " did not return: " + cpu_.fault_report());
}

}  // namespace kestrel::test
