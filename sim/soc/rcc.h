// Reset and clock control (RCC), RM0008 section 7.
//
// Models the oscillators (HSI, HSE with a start-up time, PLL with a lock
// time), the system-clock switch, the bus prescalers, the peripheral clock
// enables and resets. Other models ask it whether their clock is on and at
// what frequency their bus runs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/base/clock.h"
#include "sim/base/device.h"
#include "sim/base/report.h"
#include "sim/soc/stm32f103.h"

namespace kestrel::sim::soc {

class Rcc : public MmioDevice {
 public:
  // Register offsets.
  static constexpr std::uint32_t kCr = 0x00, kCfgr = 0x04, kCir = 0x08, kApb2Rstr = 0x0C,
                                 kApb1Rstr = 0x10, kAhbEnr = 0x14, kApb2Enr = 0x18, kApb1Enr = 0x1C,
                                 kBdcr = 0x20, kCsr = 0x24;

  // The crystal's start-up time in virtual time. A real 8 MHz crystal needs
  // about a millisecond; the firmware gives up after a start-up loop of
  // 0x500 polls (at least 4 instructions each, about 2.6 ms on the 8 MHz
  // HSI under the cycle model, but 71 us when the core counts a fixed
  // 72 MHz), so the start-up is kept short enough for both.
  static constexpr Cycles kDefaultHseStartup = 1500;
  // The data sheet's maximum PLL lock time.
  static constexpr Cycles kPllLockTime = cycles_from_us(200);

  explicit Rcc(Reporter& reporter, std::uint32_t hse_hz = kBoardHseHz);

  std::string name() const override { return "RCC"; }
  void reset(Cycles now) override;
  std::uint32_t read(std::uint32_t offset, unsigned size, Cycles now) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size, Cycles now) override;
  Cycles next_event() const override;
  void update(Cycles now) override;

  // True when every bit of `mask` is set in the bus's enable register
  // (asked at every peripheral access).
  bool enabled(Bus bus, std::uint32_t mask) const {
    std::uint32_t reg = bus == Bus::AHB ? ahbenr_ : bus == Bus::APB1 ? apb1enr_ : apb2enr_;
    return (reg & mask) == mask;
  }

  // The clock tree as the last access or event left it (kept, not derived
  // at each query: bus timing and baud rates ask at every access).
  std::uint32_t sysclk_hz() const { return sysclk_hz_; }
  std::uint32_t hclk_hz() const { return hclk_hz_; }
  std::uint32_t pclk1_hz() const { return pclk1_hz_; }
  std::uint32_t pclk2_hz() const { return pclk2_hz_; }
  std::uint32_t pclk_hz(Bus bus) const {  // AHB gives HCLK
    return bus == Bus::APB1 ? pclk1_hz_ : bus == Bus::APB2 ? pclk2_hz_ : hclk_hz_;
  }
  // Changes whenever a clock enable or frequency changes, so that models
  // may keep what they derive from them until it does.
  const std::uint32_t& version() const { return version_; }

  // Scenario controls. A faulty crystal never reports ready, so the
  // firmware's start-up gives up and the chip stays on the HSI. Both take
  // effect the next time HSEON is set.
  void set_crystal_fault(bool failed) { crystal_fault_ = failed; }
  void set_hse_startup(Cycles cycles) { hse_startup_ = cycles; }

  // Whether the core's cycles follow HCLK (the cycle model) or a fixed 72
  // MHz, in which case another HCLK is reported.
  void set_core_follows_hclk(bool follows) { core_follows_hclk_ = follows; }
  // Called after SYSCLK, HCLK or a PCLK changed.
  void add_clock_listener(std::function<void()> listener) { listeners_.push_back(std::move(listener)); }

  // A write of 1 to this peripheral's bit in APB1RSTR/APB2RSTR (or of the
  // AHB bit, which the F103 has no reset register for) resets `device`.
  void attach_reset(Bus bus, std::uint32_t mask, MmioDevice& device);

 private:
  enum class Source : std::uint8_t { Hsi = 0, Hse = 1, Pll = 2 };

  std::uint32_t read_reg(std::uint32_t reg, Cycles now);
  void write_reg(std::uint32_t reg, std::uint32_t value, std::uint32_t lanes, Cycles now);
  void write_cr(std::uint32_t value, Cycles now);
  void write_cfgr(std::uint32_t value, Cycles now);
  void write_enable(Bus bus, std::uint32_t value);
  void write_reset(Bus bus, std::uint32_t value, Cycles now);

  bool hse_ready(Cycles now) const;
  bool pll_ready(Cycles now) const;
  bool source_ready(Source s, Cycles now) const;
  Source effective_sws(Cycles now) const;
  std::uint32_t source_hz(Source s) const;
  std::uint32_t pll_hz() const;
  void schedule_pll(Cycles now);
  void catch_up(Cycles now);
  void clock_changed();
  void derive_clocks();
  void check_core_clock(const std::string& when);

  Reporter& reporter_;
  std::uint32_t hse_hz_;
  Cycles hse_startup_ = kDefaultHseStartup;
  bool crystal_fault_ = false;
  bool core_follows_hclk_ = false;

  // CR bits kept as written (ready flags are derived from time).
  std::uint32_t cr_ = 0;
  Cycles hse_ready_at_ = kNever;
  Cycles pll_on_at_ = kNever;
  Cycles pll_ready_at_ = kNever;
  bool hse_seen_ready_ = false, pll_seen_ready_ = false;

  std::uint32_t cfgr_ = 0;  // SWS bits kept in sws_
  Source sws_ = Source::Hsi;
  bool switched_ = false;

  std::uint32_t cir_ = 0;
  std::uint32_t apb2rstr_ = 0, apb1rstr_ = 0;
  std::uint32_t ahbenr_ = 0, apb2enr_ = 0, apb1enr_ = 0;
  std::uint32_t bdcr_ = 0, csr_ = 0;

  struct ResetLink {
    Bus bus;
    std::uint32_t mask;
    MmioDevice* device;
  };
  std::vector<ResetLink> resets_;
  std::uint32_t sysclk_hz_ = 0, hclk_hz_ = 0, pclk1_hz_ = 0, pclk2_hz_ = 0;
  std::uint32_t version_ = 0;
  std::vector<std::function<void()>> listeners_;
};

}  // namespace kestrel::sim::soc
