/*
 * Computes the timer's count, wrap total and next interrupt time from the current span: when it
 * started, from which value, and how many wraps came before it. A change of clock rate, clock
 * source or count while running adds the span's wraps to that total and starts a new span at
 * `now`. COUNTFLAG and the exception each keep their own mark against the same total, so reading
 * the flag does not use up an interrupt.
 */
#include "sim/cpu/systick.h"

namespace kestrel::sim {

namespace {
// SYST_CALIB as the STM32F103 reports it: TENMS = 9000 (1 ms of the 9 MHz
// external reference, HCLK/8 at 72 MHz), reference present, not exact.
constexpr std::uint32_t kCalib = 9000;
}  // namespace

// hclk_hz_ is not touched: the clock rate survives a reset of the timer.
void SysTick::reset() {
  csr_ = 0;
  rvr_ = 0;
  start_ = 0;
  start_value_ = 0;
  stopped_value_ = 0;
  wraps_before_start_ = 0;
  flag_cleared_at_wraps_ = 0;
  pended_wraps_ = 0;
  reschedule();
}

std::uint64_t SysTick::divider() const {
  // CLKSOURCE = 0 selects the external reference, HCLK/8 on this chip.
  return (csr_ & kCsrClkSource) ? 1 : 8;
}

// Rounding up makes counts_in() of the result reach at least `counts`, so an event set for this
// time finds its wrap already counted. At 8 MHz HCLK and divider 1, one count takes 9 ticks:
// counts_in(8) is 0, counts_in(9) is 1.
Cycles SysTick::ticks_for(std::uint64_t counts) const {
  unsigned __int128 ticks = (unsigned __int128)counts * kCoreHz * divider();
  return static_cast<Cycles>((ticks + hclk_hz_ - 1) / hclk_hz_);
}

std::uint64_t SysTick::counts_in(Cycles ticks) const {
  // The product needs 128 bits: at 72 MHz it outgrows 64 after about an hour of board time.
  return static_cast<std::uint64_t>((unsigned __int128)ticks * hclk_hz_ / (std::uint64_t(kCoreHz) * divider()));
}

void SysTick::set_hclk(std::uint32_t hz, Cycles now) {
  if (hz == hclk_hz_) return;
  if (enabled()) {
    // Continue from the current count at the new rate.
    std::uint32_t v = current_value(now);
    wraps_before_start_ = wraps_at(now);
    hclk_hz_ = hz;
    restart(v, now);
  } else {
    hclk_hz_ = hz;
  }
  reschedule();
}

Cycles SysTick::first_wrap() const {
  std::uint64_t counts = start_value_ > 0 ? start_value_ : std::uint64_t(rvr_) + 1;
  return start_ + ticks_for(counts);
}

std::uint64_t SysTick::wraps_at(Cycles t) const {
  if (!enabled() || t < start_) return wraps_before_start_;
  std::uint64_t e = counts_in(t - start_);
  std::uint64_t span = 0;
  if (rvr_ == 0) {
    // A zero reload stops the counter at its next wrap.
    span = (start_value_ > 0 && e >= start_value_) ? 1 : 0;
  } else {
    // The first wrap takes start_value_ counts, or a whole period when starting from 0; later ones
    // take rvr_ + 1. With rvr_ 9 and start value 5, wraps fall at counts 5, 15 and 25, so e = 16
    // gives 1 + 11 / 10 = 2.
    std::uint64_t e1 = start_value_ > 0 ? start_value_ : std::uint64_t(rvr_) + 1;
    span = e < e1 ? 0 : 1 + (e - e1) / (std::uint64_t(rvr_) + 1);
  }
  return wraps_before_start_ + span;
}

std::uint32_t SysTick::current_value(Cycles t) const {
  if (!enabled()) return stopped_value_;
  std::uint64_t e = counts_in(t - start_);
  if (rvr_ == 0) return e >= start_value_ ? 0 : start_value_ - std::uint32_t(e);
  std::uint64_t n = std::uint64_t(rvr_) + 1;
  std::uint64_t e1 = start_value_ > 0 ? start_value_ : n;
  // Starting from 0, the first count loads the reload value: with rvr_ 9, e = 0, 1, 2 reads 0, 9,
  // 8.
  if (e < e1) return start_value_ > 0 ? std::uint32_t(start_value_ - e) : (e == 0 ? 0 : std::uint32_t(n - e));
  std::uint64_t k = (e - e1) % n;
  return k == 0 ? 0 : std::uint32_t(n - k);
}

void SysTick::restart(std::uint32_t value, Cycles now) {
  start_ = now;
  start_value_ = value;
}

std::uint32_t SysTick::read(std::uint32_t offset, Cycles now) {
  switch (offset) {
    case 0x0: {  // SYST_CSR: reading clears COUNTFLAG
      std::uint64_t total = wraps_at(now);
      // Several wraps between two reads show as a single flag.
      bool flag = total > flag_cleared_at_wraps_;
      flag_cleared_at_wraps_ = total;
      if (!flag && enabled() && !(rvr_ == 0 && start_value_ == 0)) {
        // Firmware polls COUNTFLAG: nothing changes until the next wrap.
        std::uint64_t next = total - wraps_before_start_;
        flag_at_next_wrap(next);
      } else if (!flag) {
        // A stopped counter never sets it: only another event can matter.
        flag_changes_at(kUnchanging);
      }
      return csr_ | (flag ? kCsrCountFlag : 0);
    }
    case 0x4:
      return rvr_;
    case 0x8:
      return current_value(now);
    case 0xC:
      return kCalib;
  }
  return 0;
}

void SysTick::flag_at_next_wrap(std::uint64_t wraps_in_span) {
  if (rvr_ == 0) return;
  // With rvr_ 9, a start from 0 and one wrap behind it, the next is at 10 + 1 * 10 = 20 counts.
  std::uint64_t counts = (start_value_ > 0 ? start_value_ : std::uint64_t(rvr_) + 1) +
                         wraps_in_span * (std::uint64_t(rvr_) + 1);
  flag_changes_at(start_ + ticks_for(counts));
}

void SysTick::write(std::uint32_t offset, std::uint32_t value, Cycles now) {
  switch (offset) {
    case 0x0: {
      bool was = enabled();
      std::uint32_t next = value & (kCsrEnable | kCsrTickInt | kCsrClkSource);
      if (was && !(next & kCsrEnable)) {
        // Both readings need ENABLE still set in csr_: with it clear, current_value() would return
        // the old stopped_value_ and wraps_at() would leave out this span.
        stopped_value_ = current_value(now);
        wraps_before_start_ = wraps_at(now);
        csr_ = next;
      } else if (!was && (next & kCsrEnable)) {
        csr_ = next;
        // The count resumes from the held value; wraps_before_start_ has been complete since the
        // disable.
        restart(stopped_value_, now);
      } else if (was && ((csr_ ^ next) & kCsrClkSource)) {
        // Changing the clock source while running: continue from the current count.
        std::uint32_t v = current_value(now);
        wraps_before_start_ = wraps_at(now);
        csr_ = next;
        restart(v, now);
      } else {
        csr_ = next;
      }
      // With TICKINT clear, the wraps up to now count as dealt with, so setting it later does not
      // pend for them.
      if (!(csr_ & kCsrTickInt)) pended_wraps_ = wraps_at(now);
      if (value & ~(kCsrEnable | kCsrTickInt | kCsrClkSource | kCsrCountFlag))
        reporter_.report("SysTick", "csr-bits", "write of reserved SYST_CSR bits: " + hex(value));
      break;
    }
    case 0x4:
      if (value > 0xFFFFFF) reporter_.report("SysTick", "rvr", "SYST_RVR written with more than 24 bits: " + hex(value));
      rvr_ = value & 0xFFFFFF;
      break;
    case 0x8:
      // Any write clears the counter and COUNTFLAG.
      if (enabled()) {
        // The span's wraps are saved before restart() moves start_. The next wrap then comes rvr_
        // + 1 counts from now.
        wraps_before_start_ = wraps_at(now);
        restart(0, now);
      }
      stopped_value_ = 0;
      // Running or stopped, wraps_before_start_ now holds the full total, so no earlier wrap can
      // raise COUNTFLAG.
      flag_cleared_at_wraps_ = wraps_before_start_;
      pended_wraps_ = std::max(pended_wraps_, wraps_before_start_);
      break;
    default:
      reporter_.report("SysTick", "ro-" + std::to_string(offset), "write to read-only SYST_CALIB: " + hex(value));
  }
  reschedule();
}

Cycles SysTick::next_event() const {
  if (!enabled() || !(csr_ & kCsrTickInt)) return kNever;
  if (rvr_ == 0) return kNever;
  // Wraps of this span already dealt with are stepped over: with rvr_ 9, a start from 0 and two of
  // them, the event is at 10 + 2 * 10 = 30 counts.
  std::uint64_t already = pended_wraps_ > wraps_before_start_ ? pended_wraps_ - wraps_before_start_ : 0;
  std::uint64_t counts = (start_value_ > 0 ? start_value_ : std::uint64_t(rvr_) + 1) + already * (std::uint64_t(rvr_) + 1);
  return start_ + ticks_for(counts);
}

void SysTick::update(Cycles now) {
  std::uint64_t total = wraps_at(now);
  // Pends once however many wraps have passed since the last call; the mark then moves past them
  // all, which lets next_event() go on to the following wrap.
  if (total > pended_wraps_ && (csr_ & kCsrTickInt) && enabled()) pend_();
  pended_wraps_ = std::max(pended_wraps_, total);
}

}  // namespace kestrel::sim
