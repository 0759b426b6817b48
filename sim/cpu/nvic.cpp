#include "sim/cpu/nvic.h"

#include <algorithm>

namespace kestrel::sim {

namespace {
constexpr std::uint32_t kCpuid = 0x411FC231;  // Cortex-M3 r1p1, as on the STM32F103
constexpr std::uint32_t kVectKey = 0x05FA;
constexpr std::uint32_t kShcsrEnableMask = (1u << 16) | (1u << 17) | (1u << 18);  // MEMFAULTENA, BUSFAULTENA, USGFAULTENA
}  // namespace

void Nvic::reset() {
  pending_.reset();
  active_.reset();
  enabled_.fill(false);
  level_.fill(false);
  irq_priority_.fill(0);
  shpr_.fill(0);
  stack_.clear();
  vtor_ = 0;
  aircr_ = 0;
  scr_ = 0;
  ccr_ = 0;  // r1p1 (the STM32F103's core) resets STKALIGN to 0: frames are only word-aligned
  shcsr_enables_ = 0;
  cfsr_ = hfsr_ = bfar_ = 0;
}

int Nvic::group_of(int raw) const {
  // Group priority: the bits above the PRIGROUP split point.
  unsigned split = prigroup() + 1;
  return (raw >> split) << split;
}

int Nvic::priority(unsigned e) const {
  switch (e) {
    case kReset: return -3;
    case kNmi: return -2;
    case kHardFault: return -1;
  }
  if (e >= kFirstIrq) return irq_priority_[e - kFirstIrq];
  if (e >= 4 && e < 16) return shpr_[e - 4];
  return 0;
}

int Nvic::group_priority(unsigned e) const {
  int p = priority(e);
  return p < 0 ? p : group_of(p);
}

int Nvic::execution_priority(bool primask, std::uint32_t basepri, bool faultmask) const {
  int prio = kThreadPriority;
  for (unsigned e : stack_) prio = std::min(prio, group_priority(e));
  if (basepri & kPriorityMask) prio = std::min(prio, group_of(int(basepri & kPriorityMask)));
  if (primask) prio = std::min(prio, 0);
  if (faultmask) prio = std::min(prio, -1);
  return prio;
}

bool Nvic::any_pending() const { return pending_.any(); }

unsigned Nvic::next_to_take(int exec_priority) const {
  if (pending_.none()) return 0;
  unsigned best = 0;
  int best_prio = 0;
  for (unsigned e = 1; e < kNumExceptions; ++e) {
    if (!pending_[e]) continue;
    if (e >= kFirstIrq && !enabled_[e - kFirstIrq]) continue;
    int p = priority(e);
    // Among pending exceptions the lowest priority value wins, then the lowest number.
    if (best == 0 || p < best_prio) {
      best = e;
      best_prio = p;
    }
  }
  if (best == 0) return 0;
  return group_priority(best) < exec_priority ? best : 0;
}

void Nvic::activate(unsigned e) {
  pending_[e] = false;
  active_[e] = true;
  stack_.push_back(e);
}

void Nvic::deactivate(unsigned e) {
  active_[e] = false;
  auto it = std::find(stack_.rbegin(), stack_.rend(), e);
  if (it != stack_.rend()) stack_.erase(std::next(it).base());
  // A level-sensitive line still high pends the interrupt again.
  if (e >= kFirstIrq && level_[e - kFirstIrq]) pending_[e] = true;
}

bool Nvic::fault_enabled(unsigned e) const {
  switch (e) {
    case kMemManage: return shcsr_enables_ & (1u << 16);
    case kBusFault: return shcsr_enables_ & (1u << 17);
    case kUsageFault: return shcsr_enables_ & (1u << 18);
  }
  return true;
}

void Nvic::set_irq_level(unsigned irq, bool high) {
  if (irq >= kNumIrq) return;
  // While the line is high and the handler is not running, the interrupt is pending.
  if (high && !active_[kFirstIrq + irq]) pending_[kFirstIrq + irq] = true;
  if (high != level_[irq]) changed_ = true;
  level_[irq] = high;
}

void Nvic::set_pending(unsigned e) {
  if (e < kNumExceptions) pending_[e] = true;
  changed_ = true;
}

void Nvic::record_fault(std::uint32_t cfsr_bits, std::uint32_t hfsr_bits, std::uint32_t bfar) {
  cfsr_ |= cfsr_bits;
  hfsr_ |= hfsr_bits;
  if (cfsr_bits & (1u << 15)) bfar_ = bfar;  // BFARVALID
}

std::uint32_t Nvic::bitmap(const std::bitset<kNumExceptions>& bits, unsigned word) const {
  std::uint32_t v = 0;
  for (unsigned b = 0; b < 32; ++b) {
    unsigned irq = word * 32 + b;
    if (irq < kNumIrq && bits[kFirstIrq + irq]) v |= 1u << b;
  }
  return v;
}

std::uint32_t Nvic::read(std::uint32_t offset) {
  if (offset >= 0x100 && offset < 0x120) {  // ISER
    unsigned w = (offset - 0x100) / 4;
    std::uint32_t v = 0;
    for (unsigned b = 0; b < 32; ++b)
      if (w * 32 + b < kNumIrq && enabled_[w * 32 + b]) v |= 1u << b;
    return v;
  }
  if (offset >= 0x180 && offset < 0x1A0) return read(offset - 0x80);  // ICER reads as ISER
  if (offset >= 0x200 && offset < 0x220) return bitmap(pending_, (offset - 0x200) / 4);
  if (offset >= 0x280 && offset < 0x2A0) return bitmap(pending_, (offset - 0x280) / 4);
  if (offset >= 0x300 && offset < 0x320) return bitmap(active_, (offset - 0x300) / 4);
  if (offset >= 0x400 && offset < 0x400 + kNumIrq) {
    unsigned first = offset - 0x400;
    std::uint32_t v = 0;
    for (unsigned i = 0; i < 4 && first + i < kNumIrq; ++i) v |= std::uint32_t(irq_priority_[first + i]) << (8 * i);
    return v;
  }
  switch (offset) {
    case 0x004: return 1;  // ICTR: up to 64 interrupt lines
    case 0x008: return 0;  // ACTLR
    case 0xD00: return kCpuid;
    case 0xD04: {  // ICSR
      std::uint32_t v = current() & 0x1FF;
      unsigned pend = next_to_take(kThreadPriority + 1);
      v |= (pend & 0x1FF) << 12;
      for (unsigned i = 0; i < kNumIrq; ++i)
        if (pending_[kFirstIrq + i]) v |= 1u << 22;  // ISRPENDING
      if (pending_[kSysTickException]) v |= 1u << 26;
      if (pending_[kPendSv]) v |= 1u << 28;
      if (pending_[kNmi]) v |= 1u << 31;
      if (stack_.size() <= 1) v |= 1u << 11;  // RETTOBASE
      return v;
    }
    case 0xD08: return vtor_;
    case 0xD0C: return (0xFA05u << 16) | (aircr_ & 0x700);
    case 0xD10: return scr_;
    case 0xD14: return ccr_;
    case 0xD18: case 0xD1C: case 0xD20: {
      unsigned first = offset - 0xD18;  // SHPR byte index = exception - 4
      std::uint32_t v = 0;
      for (unsigned i = 0; i < 4; ++i) v |= std::uint32_t(shpr_[first + i]) << (8 * i);
      return v;
    }
    case 0xD24: {
      std::uint32_t v = shcsr_enables_;
      if (active_[kMemManage]) v |= 1u << 0;
      if (active_[kBusFault]) v |= 1u << 1;
      if (active_[kUsageFault]) v |= 1u << 3;
      if (active_[kSvCall]) v |= 1u << 7;
      if (active_[kDebugMonitor]) v |= 1u << 8;
      if (active_[kPendSv]) v |= 1u << 10;
      if (active_[kSysTickException]) v |= 1u << 11;
      if (pending_[kSvCall]) v |= 1u << 15;
      return v;
    }
    case 0xD28: return cfsr_;
    case 0xD2C: return hfsr_;
    case 0xD30: return 0;  // DFSR
    case 0xD38: return bfar_;
  }
  reporter_.report("SCS", hex(offset, 3) + " r", "read of unmodelled system control register at offset " + hex(offset, 3));
  return 0;
}

void Nvic::write(std::uint32_t offset, std::uint32_t value) {
  auto for_bits = [&](std::uint32_t base, auto fn) {
    unsigned w = (offset - base) / 4;
    for (unsigned b = 0; b < 32; ++b)
      if ((value >> b) & 1 && w * 32 + b < kNumIrq) fn(w * 32 + b);
  };
  if (offset >= 0x100 && offset < 0x120) return for_bits(0x100, [&](unsigned i) { enabled_[i] = true; });
  if (offset >= 0x180 && offset < 0x1A0) return for_bits(0x180, [&](unsigned i) { enabled_[i] = false; });
  if (offset >= 0x200 && offset < 0x220) return for_bits(0x200, [&](unsigned i) { pending_[kFirstIrq + i] = true; });
  if (offset >= 0x280 && offset < 0x2A0)
    return for_bits(0x280, [&](unsigned i) { pending_[kFirstIrq + i] = level_[i] && !active_[kFirstIrq + i]; });
  if (offset >= 0x400 && offset < 0x400 + kNumIrq) {
    unsigned first = offset - 0x400;
    for (unsigned i = 0; i < 4 && first + i < kNumIrq; ++i) irq_priority_[first + i] = (value >> (8 * i)) & kPriorityMask;
    return;
  }
  switch (offset) {
    case 0xF00:  // STIR
      if ((value & 0x1FF) < kNumIrq) pending_[kFirstIrq + (value & 0x1FF)] = true;
      return;
    case 0xD04:  // ICSR
      if (value & (1u << 31)) pending_[kNmi] = true;
      if (value & (1u << 28)) pending_[kPendSv] = true;
      if (value & (1u << 27)) pending_[kPendSv] = false;
      if (value & (1u << 26)) pending_[kSysTickException] = true;
      if (value & (1u << 25)) pending_[kSysTickException] = false;
      return;
    case 0xD08:
      vtor_ = value & 0x3FFFFF80;
      return;
    case 0xD0C:  // AIRCR, guarded by VECTKEY
      if ((value >> 16) != kVectKey) {
        reporter_.report("SCS", "aircr-key", "AIRCR write without VECTKEY 0x05FA ignored: " + hex(value));
        return;
      }
      aircr_ = value & 0x700;
      if (value & (1u << 2) && on_reset_request_) on_reset_request_();
      return;
    case 0xD10: scr_ = value & 0x16; return;
    case 0xD14: ccr_ = value & 0x31B; return;
    case 0xD18: case 0xD1C: case 0xD20: {
      unsigned first = offset - 0xD18;
      for (unsigned i = 0; i < 4; ++i) shpr_[first + i] = (value >> (8 * i)) & kPriorityMask;
      return;
    }
    case 0xD24: shcsr_enables_ = value & kShcsrEnableMask; return;
    case 0xD28: cfsr_ &= ~value; return;  // write-one-to-clear
    case 0xD2C: hfsr_ &= ~value; return;
  }
  reporter_.report("SCS", hex(offset, 3) + " w",
                   "write of unmodelled system control register at offset " + hex(offset, 3) + ": " + hex(value));
}

}  // namespace kestrel::sim
