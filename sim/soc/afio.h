// Alternate-function I/O (AFIO), RM0008 section 9.4. The Kestrel board uses
// every peripheral on its default pins, so remapping is not modelled: the
// registers are kept and any remap, event output or external-interrupt
// routing is reported.
#pragma once

#include <cstdint>
#include <string>

#include "sim/base/device.h"
#include "sim/base/report.h"
#include "sim/soc/rcc.h"

namespace kestrel::sim::soc {

class Afio : public MmioDevice {
 public:
  static constexpr std::uint32_t kEvcr = 0x00, kMapr = 0x04, kExticr1 = 0x08, kMapr2 = 0x1C;

  Afio(Reporter& reporter, const Rcc& rcc);

  std::string name() const override { return "AFIO"; }
  void reset(Cycles now) override;
  std::uint32_t read(std::uint32_t offset, unsigned size, Cycles now) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size, Cycles now) override;

  std::uint32_t mapr() const { return mapr_; }

 private:
  Reporter& reporter_;
  const Rcc& rcc_;
  std::uint32_t evcr_ = 0, mapr_ = 0, mapr2_ = 0;
  std::uint32_t exticr_[4] = {};
};

}  // namespace kestrel::sim::soc
