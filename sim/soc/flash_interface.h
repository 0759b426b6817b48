// Embedded flash memory interface (FLITF), RM0008 section 3.3.3 and the
// flash programming manual: only FLASH_ACR, which sets the read latency and
// the prefetch buffer, is modelled. Programming and option bytes are not.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sim/base/device.h"
#include "sim/base/report.h"
#include "sim/soc/rcc.h"

namespace kestrel::sim::soc {

class FlashInterface : public MmioDevice {
 public:
  static constexpr std::uint32_t kAcr = 0x00;

  // Registers itself with `rcc` to re-check the wait states whenever the
  // clock tree changes; `rcc` must outlive this model.
  FlashInterface(Reporter& reporter, Rcc& rcc);

  std::string name() const override { return "FLASH"; }
  void reset(Cycles now) override;
  std::uint32_t read(std::uint32_t offset, unsigned size, Cycles now) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size, Cycles now) override;

  unsigned latency() const { return acr_ & 0x7u; }
  // Called after a write to FLASH_ACR and at reset (the core times its
  // flash accesses from LATENCY and PRFTBE).
  void set_change_listener(std::function<void()> listener) { on_change_ = std::move(listener); }
  bool prefetch_enabled() const { return acr_ & (1u << 4); }

  // Wait states the flash needs at `sysclk_hz` (0 up to 24 MHz, 1 up to
  // 48 MHz, 2 above).
  static unsigned required_latency(std::uint32_t sysclk_hz);

 private:
  void check();

  Reporter& reporter_;
  Rcc& rcc_;
  std::uint32_t acr_ = 0;
  std::function<void()> on_change_;
};

}  // namespace kestrel::sim::soc
