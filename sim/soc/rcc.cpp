#include "sim/soc/rcc.h"

#include <algorithm>
#include <cstdio>

#include "sim/soc/regaccess.h"

namespace kestrel::sim::soc {

namespace {
// RCC_CR
constexpr std::uint32_t kHsiOn = 1u << 0, kHsiRdy = 1u << 1, kHsiTrimMask = 0x1Fu << 3,
                        kHseOn = 1u << 16, kHseRdy = 1u << 17, kHseByp = 1u << 18, kCssOn = 1u << 19,
                        kPllOn = 1u << 24, kPllRdy = 1u << 25;
constexpr std::uint32_t kCrWritable = kHsiOn | kHsiTrimMask | kHseOn | kHseByp | kCssOn | kPllOn;
// HSITRIM resets to 16; HSICAL is a per-chip factory value, any byte on
// silicon. We show 0x80 so that a reader sees something plausible.
constexpr std::uint32_t kHsiTrimReset = 16u << 3, kHsiCal = 0x80u << 8;

// RCC_CFGR
constexpr std::uint32_t kSwMask = 0x3u, kSwsShift = 2, kHpreShift = 4, kPpre1Shift = 8,
                        kPpre2Shift = 11, kPllSrc = 1u << 16, kPllXtpre = 1u << 17,
                        kPllMulShift = 18, kPllMulMask = 0xFu << 18, kMcoMask = 0x7u << 24;
constexpr std::uint32_t kPllConfigMask = kPllSrc | kPllXtpre | kPllMulMask;
constexpr std::uint32_t kPrescalerMask = (0xFu << kHpreShift) | (0x7u << kPpre1Shift) | (0x7u << kPpre2Shift);
// SW, HPRE, PPRE1, PPRE2, ADCPRE, PLLSRC, PLLXTPRE, PLLMUL, USBPRE, MCO.
constexpr std::uint32_t kCfgrWritable = 0x07FF'FFF3u;

// RCC_CIR: ready flags 4:0 and CSSF 7, interrupt enables 12:8, clears 20:16 and CSSC 23.
constexpr std::uint32_t kCirFlags = 0x9Fu, kCirEnables = 0x1F00u;
constexpr std::uint32_t kHseRdyF = 1u << 3, kPllRdyF = 1u << 4, kHseRdyIe = 1u << 11,
                        kPllRdyIe = 1u << 12;

// Enable registers: bits that exist in the high-density line.
constexpr std::uint32_t kAhbEnrMask = 0x557u, kAhbEnrReset = ahbenr::kSram | ahbenr::kFlitf;
constexpr std::uint32_t kApb2Mask = 0xFFFDu;
constexpr std::uint32_t kApb1Mask = 0x3AFE'C83Fu;

// RCC_CSR
constexpr std::uint32_t kLsiOn = 1u << 0, kLsiRdy = 1u << 1, kRmvf = 1u << 24,
                        kResetFlags = 0xFCu << 24, kPinRstF = 1u << 26, kPorRstF = 1u << 27;

unsigned ahb_divider(std::uint32_t hpre) {
  static constexpr unsigned kDiv[8] = {2, 4, 8, 16, 64, 128, 256, 512};
  return (hpre & 0x8u) ? kDiv[hpre & 0x7u] : 1;
}
unsigned apb_divider(std::uint32_t ppre) { return (ppre & 0x4u) ? (2u << (ppre & 0x3u)) : 1; }

std::string mhz(std::uint32_t hz) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3g MHz", hz / 1e6);
  return buf;
}
}  // namespace

Rcc::Rcc(Reporter& reporter, std::uint32_t hse_hz) : reporter_(reporter), hse_hz_(hse_hz) { reset(0); }

void Rcc::reset(Cycles) {
  cr_ = kHsiOn | kHsiTrimReset;
  hse_ready_at_ = pll_on_at_ = pll_ready_at_ = kNever;
  hse_seen_ready_ = pll_seen_ready_ = false;
  cfgr_ = 0;
  sws_ = Source::Hsi;
  switched_ = false;
  cir_ = 0;
  apb2rstr_ = apb1rstr_ = 0;
  ahbenr_ = kAhbEnrReset;
  apb2enr_ = apb1enr_ = 0;
  bdcr_ = 0;
  // Power-on reset: the pin and power-on reset flags are set.
  csr_ = kPorRstF | kPinRstF;
  derive_clocks();
  reschedule();
}

// ---- oscillators and the system-clock switch ----

bool Rcc::hse_ready(Cycles now) const { return (cr_ & kHseOn) && hse_ready_at_ <= now; }
bool Rcc::pll_ready(Cycles now) const { return (cr_ & kPllOn) && pll_ready_at_ <= now; }

bool Rcc::source_ready(Source s, Cycles now) const {
  switch (s) {
    case Source::Hsi:
      // The HSI's start-up (a couple of microseconds) is not modelled: it is
      // ready as soon as it is on.
      return cr_ & kHsiOn;
    case Source::Hse:
      return hse_ready(now);
    case Source::Pll:
      return pll_ready(now);
  }
  return false;
}

Rcc::Source Rcc::effective_sws(Cycles now) const {
  std::uint32_t sw = cfgr_ & kSwMask;
  if (sw == 3) return sws_;  // "not allowed": no switch happens
  auto target = static_cast<Source>(sw);
  // The switch completes once the selected source is ready; the few cycles
  // of the hardware's hand-over are not modelled.
  return source_ready(target, now) ? target : sws_;
}

std::uint32_t Rcc::pll_hz() const {
  std::uint32_t in = (cfgr_ & kPllSrc) ? ((cfgr_ & kPllXtpre) ? hse_hz_ / 2 : hse_hz_) : kHsiHz / 2;
  std::uint32_t mul = std::min<std::uint32_t>(((cfgr_ & kPllMulMask) >> kPllMulShift) + 2, 16);
  return in * mul;
}

std::uint32_t Rcc::source_hz(Source s) const {
  switch (s) {
    case Source::Hsi:
      return kHsiHz;
    case Source::Hse:
      return hse_hz_;
    case Source::Pll:
      return pll_hz();
  }
  return kHsiHz;
}

// SYSCLK follows SWS: a switch takes effect when catch_up() sees the
// selected source ready, which the scheduler brings about at that moment.
void Rcc::derive_clocks() {
  sysclk_hz_ = source_hz(sws_);
  hclk_hz_ = sysclk_hz_ / ahb_divider((cfgr_ >> kHpreShift) & 0xFu);
  pclk1_hz_ = hclk_hz_ / apb_divider((cfgr_ >> kPpre1Shift) & 0x7u);
  pclk2_hz_ = hclk_hz_ / apb_divider((cfgr_ >> kPpre2Shift) & 0x7u);
  ++version_;
}


void Rcc::schedule_pll(Cycles now) {
  if (!(cr_ & kPllOn)) {
    pll_ready_at_ = kNever;
    return;
  }
  if (pll_ready_at_ <= now) return;  // already locked
  Cycles input_ready = (cfgr_ & kPllSrc) ? ((cr_ & kHseOn) ? hse_ready_at_ : kNever)
                                         : ((cr_ & kHsiOn) ? 0 : kNever);
  Cycles start = std::max(pll_on_at_, input_ready);
  pll_ready_at_ = start == kNever ? kNever : start + kPllLockTime;
}

void Rcc::catch_up(Cycles now) {
  if (!hse_seen_ready_ && hse_ready(now)) {
    hse_seen_ready_ = true;
    // The ready flags of RCC_CIR are only raised when their interrupt is enabled.
    if (cir_ & kHseRdyIe) cir_ |= kHseRdyF;
  }
  if (!pll_seen_ready_ && pll_ready(now)) {
    pll_seen_ready_ = true;
    if (cir_ & kPllRdyIe) cir_ |= kPllRdyF;
  }
  Source s = effective_sws(now);
  if (s != sws_) {
    sws_ = s;
    derive_clocks();
    clock_changed();
    if (!switched_) {
      switched_ = true;
      check_core_clock("the first system clock switch");
    }
  }
}

void Rcc::clock_changed() {
  for (auto& l : listeners_) l();
}

void Rcc::check_core_clock(const std::string& when) {
  std::uint32_t hclk = hclk_hz();
  if (hclk == kCoreHz || core_follows_hclk_) return;
  reporter_.report("RCC", "core-clock",
                   "HCLK is " + mhz(hclk) + " (SYSCLK " + mhz(sysclk_hz()) + ") after " + when +
                       "; without the cycle model the simulator counts core time at 72 MHz, so "
                       "instruction timing and SysTick delays do not match this clock tree");
}

Cycles Rcc::next_event() const {
  Cycles t = kNever;
  if (!hse_seen_ready_ && (cr_ & kHseOn)) t = std::min(t, hse_ready_at_);
  if (!pll_seen_ready_ && (cr_ & kPllOn)) t = std::min(t, pll_ready_at_);
  return t;
}

void Rcc::update(Cycles now) { catch_up(now); }

void Rcc::attach_reset(Bus bus, std::uint32_t mask, MmioDevice& device) {
  resets_.push_back(ResetLink{bus, mask, &device});
}

// ---- register access ----

std::uint32_t Rcc::read(std::uint32_t offset, unsigned size, Cycles now) {
  if (!access_aligned(reporter_, *this, offset, size)) return 0;
  catch_up(now);
  std::uint32_t reg = offset & ~3u;
  std::uint32_t value = read_reg(reg, now);
  // Polled flags that only time will set: let the CPU jump to that moment.
  // HSERDY is deliberately not fast-forwarded: the firmware's crystal wait
  // is a counted loop, and skipping time would not spend its poll budget.
  if (reg == kCr && (cr_ & kPllOn) && !pll_ready(now) && pll_ready_at_ != kNever)
    flag_changes_at(pll_ready_at_);
  if (reg == kCfgr && (cfgr_ & kSwMask) == 2 && sws_ != Source::Pll && (cr_ & kPllOn) &&
      pll_ready_at_ != kNever)
    flag_changes_at(pll_ready_at_);
  reschedule();  // catch_up() may have seen a source become ready
  return read_lanes(value, offset, size);
}

std::uint32_t Rcc::read_reg(std::uint32_t reg, Cycles now) {
  switch (reg) {
    case kCr: {
      std::uint32_t v = cr_ | kHsiCal;
      if (cr_ & kHsiOn) v |= kHsiRdy;
      if (hse_ready(now)) v |= kHseRdy;
      if (pll_ready(now)) v |= kPllRdy;
      return v;
    }
    case kCfgr:
      return cfgr_ | (static_cast<std::uint32_t>(sws_) << kSwsShift);
    case kCir:
      return cir_ & (kCirFlags | kCirEnables);
    case kApb2Rstr:
      return apb2rstr_;
    case kApb1Rstr:
      return apb1rstr_;
    case kAhbEnr:
      return ahbenr_;
    case kApb2Enr:
      return apb2enr_;
    case kApb1Enr:
      return apb1enr_;
    case kBdcr:
      return bdcr_;
    case kCsr:
      return csr_ | ((csr_ & kLsiOn) ? kLsiRdy : 0);
    default:
      report_unmodelled(reporter_, name(), "read", reg, 0, "reserved register");
      return 0;
  }
}

void Rcc::write(std::uint32_t offset, std::uint32_t value, unsigned size, Cycles now) {
  if (!access_aligned(reporter_, *this, offset, size)) return;
  catch_up(now);
  std::uint32_t reg = offset & ~3u;
  std::uint32_t full = value;
  std::uint32_t lanes = ahb_lanes(offset, size);
  if (size != 4) {
    // RCC sits on the AHB: a narrow write changes only its own bytes. The
    // write-only clear bits of CIR read as 0, so merging leaves them clear.
    std::uint32_t old = (reg == kCir) ? (cir_ & kCirEnables) : read_reg(reg, now);
    full = ahb_merge(old, offset, value, size);
  }
  write_reg(reg, full, lanes, now);
  catch_up(now);
  reschedule();
}

void Rcc::write_reg(std::uint32_t reg, std::uint32_t value, std::uint32_t lanes, Cycles now) {
  switch (reg) {
    case kCr:
      write_cr(value, now);
      break;
    case kCfgr:
      write_cfgr(value, now);
      break;
    case kCir: {
      std::uint32_t enables = value & kCirEnables;
      if (enables && enables != (cir_ & kCirEnables))
        report_unmodelled(reporter_, name(), "write", reg, value, "RCC ready/CSS interrupt");
      cir_ = (cir_ & kCirFlags) | enables;
      // Clear bits 20:16 clear ready flags 4:0, CSSC (23) clears CSSF (7).
      if (lanes & 0x00FF'0000u) cir_ &= ~(((value >> 16) & 0x1Fu) | ((value >> 16) & 0x80u));
      break;
    }
    case kApb2Rstr:
      write_reset(Bus::APB2, value, now);
      break;
    case kApb1Rstr:
      write_reset(Bus::APB1, value, now);
      break;
    case kAhbEnr:
    case kApb2Enr:
    case kApb1Enr:
      write_enable(reg == kAhbEnr ? Bus::AHB : reg == kApb2Enr ? Bus::APB2 : Bus::APB1, value);
      break;
    case kBdcr:
      if (value != bdcr_)
        report_unmodelled(reporter_, name(), "write", reg, value, "LSE oscillator and RTC (BDCR)");
      // LSEON never brings LSERDY: the LSE is not modelled.
      bdcr_ = value & 0x0001'8305u;
      break;
    case kCsr:
      if (value & kRmvf) csr_ &= ~kResetFlags;
      csr_ = (csr_ & ~kLsiOn) | (value & kLsiOn);
      break;
    default:
      report_unmodelled(reporter_, name(), "write", reg, value, "reserved register");
  }
}

void Rcc::write_cr(std::uint32_t value, Cycles now) {
  if (value & ~(kCrWritable | kHsiRdy | kHseRdy | kPllRdy | 0xFF00u))
    report_unmodelled(reporter_, name(), "write", kCr, value, "reserved bits of RCC_CR");
  std::uint32_t v = value & kCrWritable;
  const bool pll_in_use = sws_ == Source::Pll;
  // Hardware keeps an oscillator on while it clocks the system, directly or
  // through the PLL; such a clear is ignored.
  if (!(v & kHsiOn) && (sws_ == Source::Hsi || (pll_in_use && !(cfgr_ & kPllSrc)))) v |= kHsiOn;
  if (!(v & kHseOn) && (cr_ & kHseOn) && (sws_ == Source::Hse || (pll_in_use && (cfgr_ & kPllSrc))))
    v |= kHseOn;
  if (!(v & kPllOn) && pll_in_use) v |= kPllOn;
  // HSEBYP can only be written while the HSE is off.
  if ((cr_ & kHseOn) && ((v ^ cr_) & kHseByp)) {
    reporter_.report(name(), "hsebyp-while-on",
                     "RCC_CR write " + hex(value) + " changes HSEBYP while the HSE is on: ignored");
    v = (v & ~kHseByp) | (cr_ & kHseByp);
  }
  if ((v & kCssOn) && !(cr_ & kCssOn))
    report_unmodelled(reporter_, name(), "write", kCr, value, "clock security system (CSSON)");

  std::uint32_t rising = v & ~cr_, falling = cr_ & ~v;
  cr_ = v;
  if (rising & kHseOn)
    hse_ready_at_ = crystal_fault_ ? kNever : now + ((cr_ & kHseByp) ? 0 : hse_startup_);
  if (falling & kHseOn) {
    hse_ready_at_ = kNever;
    hse_seen_ready_ = false;
  }
  if (rising & kPllOn) {
    pll_on_at_ = now;
    pll_ready_at_ = kNever;
  }
  if (falling & kPllOn) {
    pll_on_at_ = pll_ready_at_ = kNever;
    pll_seen_ready_ = false;
  }
  if ((rising | falling) & (kHseOn | kHsiOn | kPllOn)) schedule_pll(now);
}

void Rcc::write_cfgr(std::uint32_t value, Cycles now) {
  std::uint32_t v = value & kCfgrWritable;
  if ((value & kSwMask) == 3)
    reporter_.report(name(), "sw-11", "RCC_CFGR write " + hex(value) + " selects SW = 11, which is not allowed");
  if ((cr_ & kPllOn) && ((v ^ cfgr_) & kPllConfigMask)) {
    // PLLSRC, PLLXTPRE and PLLMUL can only be written while the PLL is off.
    reporter_.report(name(), "pll-config-while-on",
                     "RCC_CFGR write " + hex(value) + " changes the PLL set-up while PLLON is set: ignored");
    v = (v & ~kPllConfigMask) | (cfgr_ & kPllConfigMask);
  }
  if ((v & kMcoMask) && (v & kMcoMask) != (cfgr_ & kMcoMask))
    report_unmodelled(reporter_, name(), "write", kCfgr, value, "clock output (MCO)");
  std::uint32_t changed = v ^ cfgr_;
  cfgr_ = v;
  derive_clocks();
  if (changed & kPllConfigMask) schedule_pll(now);
  if (changed & kPrescalerMask) clock_changed();
}

void Rcc::write_enable(Bus bus, std::uint32_t value) {
  std::uint32_t mask = bus == Bus::AHB ? kAhbEnrMask : bus == Bus::APB1 ? kApb1Mask : kApb2Mask;
  std::uint32_t reg = bus == Bus::AHB ? kAhbEnr : bus == Bus::APB1 ? kApb1Enr : kApb2Enr;
  if (value & ~mask) report_unmodelled(reporter_, name(), "write", reg, value, "reserved enable bits");
  std::uint32_t& target = bus == Bus::AHB ? ahbenr_ : bus == Bus::APB1 ? apb1enr_ : apb2enr_;
  std::uint32_t rising = value & mask & ~target;
  target = value & mask;
  ++version_;
  // The firmware's clock set-up is over by the time it turns a peripheral
  // on; this also catches a crystal that never started, where no switch
  // happens at all.
  if (rising) check_core_clock("the first peripheral clock enable");
}

void Rcc::write_reset(Bus bus, std::uint32_t value, Cycles now) {
  std::uint32_t mask = bus == Bus::APB1 ? kApb1Mask : kApb2Mask;
  std::uint32_t reg = bus == Bus::APB1 ? kApb1Rstr : kApb2Rstr;
  std::uint32_t& target = bus == Bus::APB1 ? apb1rstr_ : apb2rstr_;
  if (value & ~mask) report_unmodelled(reporter_, name(), "write", reg, value, "reserved reset bits");
  std::uint32_t rising = value & mask & ~target;
  target = value & mask;
  // Deviation: the peripheral is reset once, when its bit is set; while the
  // bit stays set, silicon holds it in reset, which is not modelled.
  std::uint32_t handled = 0;
  for (const auto& link : resets_) {
    if (link.bus == bus && (rising & link.mask)) {
      link.device->reset(now);
      handled |= link.mask;
    }
  }
  if (rising & ~handled) report_unmodelled(reporter_, name(), "write", reg, value, "reset of a peripheral without a model");
}

}  // namespace kestrel::sim::soc
