// Exception state of the Cortex-M3 and the registers of the system control
// space that hold it: the NVIC (ISER/ICER/ISPR/ICPR/IABR/IPR/STIR) and the
// SCB (CPUID, ICSR, VTOR, AIRCR, SCR, CCR, SHPR1-3, SHCSR and fault status).
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/base/device.h"
#include "sim/base/report.h"

namespace kestrel::sim {

enum Exception : unsigned {
  kReset = 1,
  kNmi = 2,
  kHardFault = 3,
  kMemManage = 4,
  kBusFault = 5,
  kUsageFault = 6,
  kSvCall = 11,
  kDebugMonitor = 12,
  kPendSv = 14,
  kSysTickException = 15,
  kFirstIrq = 16,
};

class Nvic : public IrqSink {
 public:
  // The STM32F103 high-density line has 60 interrupt channels and implements
  // the top four bits of each priority byte.
  static constexpr unsigned kNumIrq = 60;
  static constexpr unsigned kNumExceptions = kFirstIrq + kNumIrq;
  static constexpr std::uint8_t kPriorityMask = 0xF0;
  static constexpr int kThreadPriority = 256;

  explicit Nvic(Reporter& reporter) : reporter_(reporter) { reset(); }

  void reset();
  // Offsets relative to 0xE000E000 (SysTick's 0x10..0x1F excluded).
  std::uint32_t read(std::uint32_t offset);
  void write(std::uint32_t offset, std::uint32_t value);

  void set_irq_level(unsigned irq, bool high) override;
  void set_pending(unsigned exception);
  bool pending(unsigned exception) const { return pending_[exception]; }
  bool any_pending() const;
  // True once after anything set an exception pending from outside the core.
  bool take_changed() {
    bool c = changed_;
    changed_ = false;
    return c;
  }
  bool active(unsigned exception) const { return active_[exception]; }

  // Priority as the architecture orders them: -3 (Reset) .. 255.
  int priority(unsigned exception) const;
  int group_priority(unsigned exception) const;
  // The priority the core currently runs at, given the masking registers.
  int execution_priority(bool primask, std::uint32_t basepri, bool faultmask) const;
  // The pending exception that would preempt at `exec_priority`, or 0.
  unsigned next_to_take(int exec_priority) const;
  // Exception entry and return bookkeeping.
  void activate(unsigned exception);
  void deactivate(unsigned exception);
  unsigned current() const { return stack_.empty() ? 0 : stack_.back(); }
  bool fault_enabled(unsigned exception) const;

  std::uint32_t vtor() const { return vtor_; }
  bool stack_align8() const { return ccr_ & (1u << 9); }      // CCR.STKALIGN
  bool unaligned_trap() const { return ccr_ & (1u << 3); }    // CCR.UNALIGN_TRP
  bool divide_by_zero_trap() const { return ccr_ & (1u << 4); }  // CCR.DIV_0_TRP
  void record_fault(std::uint32_t cfsr_bits, std::uint32_t hfsr_bits, std::uint32_t bfar = 0);
  std::uint32_t cfsr() const { return cfsr_; }
  std::uint32_t hfsr() const { return hfsr_; }

  // SYSRESETREQ in AIRCR.
  void set_reset_request_handler(std::function<void()> f) { on_reset_request_ = std::move(f); }

 private:
  std::uint32_t bitmap(const std::bitset<kNumExceptions>& bits, unsigned word) const;
  unsigned prigroup() const { return (aircr_ >> 8) & 7; }
  int group_of(int raw_priority) const;

  Reporter& reporter_;
  std::bitset<kNumExceptions> pending_;
  std::bitset<kNumExceptions> active_;
  std::array<bool, kNumIrq> enabled_{};
  std::array<bool, kNumIrq> level_{};
  std::array<std::uint8_t, kNumIrq> irq_priority_{};
  std::array<std::uint8_t, 12> shpr_{};  // system handler priorities 4..15
  std::vector<unsigned> stack_;          // active exceptions, innermost last
  std::uint32_t vtor_ = 0;
  std::uint32_t aircr_ = 0;
  std::uint32_t scr_ = 0;
  std::uint32_t ccr_ = 0;
  std::uint32_t shcsr_enables_ = 0;
  std::uint32_t cfsr_ = 0;
  std::uint32_t hfsr_ = 0;
  std::uint32_t bfar_ = 0;
  std::function<void()> on_reset_request_;
  bool changed_ = false;
};

}  // namespace kestrel::sim
