// The Cortex-M3 SysTick timer (SYST_CSR, SYST_RVR, SYST_CVR, SYST_CALIB).
//
// The counter is not stepped cycle by cycle: its value and the number of
// wraps are computed from the board time since it was last (re)started, at
// HCLK or HCLK/8.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/base/clock.h"
#include "sim/base/device.h"
#include "sim/base/report.h"

namespace kestrel::sim {

class SysTick : public Timed {
 public:
  static constexpr std::uint32_t kCsrEnable = 1u << 0;
  static constexpr std::uint32_t kCsrTickInt = 1u << 1;
  static constexpr std::uint32_t kCsrClkSource = 1u << 2;
  static constexpr std::uint32_t kCsrCountFlag = 1u << 16;

  SysTick(Reporter& reporter, std::function<void()> pend_exception)
      : reporter_(reporter), pend_(std::move(pend_exception)) {}

  void reset();
  // Offsets relative to 0xE000E010, accessed at board time `now`.
  std::uint32_t read(std::uint32_t offset, Cycles now);
  void write(std::uint32_t offset, std::uint32_t value, Cycles now);

  // The next wrap that will pend the SysTick exception, or kNever.
  Cycles next_event() const override;
  // Pends the exception for the wraps that happened up to `now`.
  void update(Cycles now) override;

  bool enabled() const { return csr_ & kCsrEnable; }
  // The counter follows HCLK (the reset value is the 72 MHz the board runs
  // at once its clock tree is set); a change at `now` while it runs
  // continues from the current count.
  void set_hclk(std::uint32_t hz, Cycles now);

 private:
  std::uint64_t divider() const;                 // HCLK cycles per count: 1, or 8 for the external reference
  Cycles ticks_for(std::uint64_t counts) const;  // board time of `counts` counts, rounded up
  std::uint64_t counts_in(Cycles ticks) const;   // whole counts in `ticks` of board time
  Cycles first_wrap() const;            // board time of the first wrap after start_
  std::uint64_t wraps_at(Cycles t) const;
  std::uint32_t current_value(Cycles t) const;
  void restart(std::uint32_t value, Cycles now);
  // COUNTFLAG next rises at the wrap that follows `wraps_in_span` wraps of this span.
  void flag_at_next_wrap(std::uint64_t wraps_in_span);

  Reporter& reporter_;
  std::function<void()> pend_;

  std::uint32_t csr_ = 0;   // ENABLE, TICKINT, CLKSOURCE (COUNTFLAG is derived)
  std::uint32_t rvr_ = 0;
  // While enabled the counter started at `start_` from `start_value_`.
  Cycles start_ = 0;
  std::uint32_t start_value_ = 0;
  std::uint32_t stopped_value_ = 0;   // value held while disabled
  std::uint64_t wraps_before_start_ = 0;  // wraps counted in earlier enabled spans
  std::uint64_t flag_cleared_at_wraps_ = 0;
  std::uint64_t pended_wraps_ = 0;
  std::uint32_t hclk_hz_ = kCoreHz;
};

}  // namespace kestrel::sim
