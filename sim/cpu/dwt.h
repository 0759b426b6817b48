// The data watchpoint and trace unit's cycle counter (DWT at 0xE0001000)
// with CoreDebug's DEMCR.TRCENA, which powers the DWT (ARMv7-M
// Architecture Reference Manual C1.8; Cortex-M3 TRM chapter "Data
// Watchpoint and Trace Unit").
//
// Modelled: DWT_CTRL (CYCCNTENA; NUMCOMP reads 4), DWT_CYCCNT counting the
// core's modelled cycles exactly, and the peripheral and component ID
// registers. The profiling counters, PC sampling and the comparators read
// as zero and ignore writes (reported once); the debugger's watchpoints go
// through the core, not through these comparators.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sim/base/device.h"
#include "sim/base/report.h"

namespace kestrel::sim {

class Dwt : public MmioDevice {
 public:
  static constexpr std::uint32_t kCtrl = 0x000, kCyccnt = 0x004;
  static constexpr std::uint32_t kCycCntEna = 1u << 0;
  static constexpr std::uint32_t kDemcrTrcEna = 1u << 24;

  // `core_cycles`: the core's cycles so far (instructions, exception entries, wait states).
  Dwt(Reporter& reporter, std::function<std::uint64_t()> core_cycles)
      : reporter_(reporter), core_cycles_(std::move(core_cycles)) {}
  std::string name() const override { return "DWT"; }
  void reset(Cycles now) override;
  std::uint32_t read(std::uint32_t offset, unsigned size, Cycles now) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size, Cycles now) override;

  // CoreDebug DEMCR (0xE000EDFC), of which TRCENA gates the DWT.
  std::uint32_t demcr() const { return demcr_; }
  void write_demcr(std::uint32_t value);

 private:
  bool counting() const { return (demcr_ & kDemcrTrcEna) && (ctrl_ & kCycCntEna); }
  std::uint32_t cyccnt() const;
  // Takes the count to now before a change of what makes it count.
  void settle();

  Reporter& reporter_;
  std::function<std::uint64_t()> core_cycles_;
  std::uint32_t demcr_ = 0;
  std::uint32_t ctrl_ = 0;
  std::uint32_t count_ = 0;      // CYCCNT when counting last started or stopped
  std::uint64_t since_ = 0;      // core cycles then
};

}  // namespace kestrel::sim
