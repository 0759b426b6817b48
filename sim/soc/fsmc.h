// Flexible static memory controller, RM0008 section 21: the NOR/SRAM
// control registers of bank 1 and the window of bank 1 region 4, where the
// board's LCD controller sits as a 16-bit 8080-style device whose D/C input
// is address line A23.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/base/clock.h"
#include "sim/base/device.h"
#include "sim/base/report.h"
#include "sim/soc/rcc.h"

namespace kestrel::sim::soc {

// The FSMC register block at 0xA0000000 (BCR1..4, BTR1..4, BWTR1..4). The
// NAND and PC Card registers are not modelled.
class Fsmc : public MmioDevice {
 public:
  // BCRx bits.
  static constexpr std::uint32_t kMbken = 1u << 0, kMuxen = 1u << 1, kMtypShift = 2,
                                 kMwidShift = 4, kWren = 1u << 12, kExtmod = 1u << 14;

  Fsmc(Reporter& reporter, const Rcc& rcc);

  std::string name() const override { return "FSMC"; }
  void reset(Cycles now) override;
  std::uint32_t read(std::uint32_t offset, unsigned size, Cycles now) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size, Cycles now) override;

  // Region 1 .. 4 of bank 1.
  std::uint32_t bcr(unsigned region) const { return bcr_.at(region - 1); }
  std::uint32_t btr(unsigned region) const { return btr_.at(region - 1); }
  std::uint32_t bwtr(unsigned region) const { return bwtr_.at(region - 1); }
  // Memory data bus width of a region in bits (8 or 16; 0 for the reserved code).
  unsigned bus_width(unsigned region) const;
  bool clocked() const;
  // Changes whenever a register changes, so that what is derived from them
  // (the region's permission, its bus timing) may be kept until it does.
  const std::uint32_t& version() const { return version_; }
  // Called after a register changed (at reset too).
  void add_change_listener(std::function<void()> listener) { listeners_.push_back(std::move(listener)); }

 private:
  std::uint32_t* reg_at(std::uint32_t offset);
  void changed();

  Reporter& reporter_;
  const Rcc& rcc_;
  std::array<std::uint32_t, 4> bcr_{}, btr_{}, bwtr_{};
  std::uint32_t version_ = 0;
  std::vector<std::function<void()>> listeners_;
};

// The 64 MiB memory window of bank 1 region 4 (0x6C000000). Writes reach
// the attached device only when the region is enabled (MBKEN), 16 bits wide,
// write-enabled and the FSMC is clocked.
class FsmcBank1Region4 : public MmioDevice {
 public:
  static constexpr unsigned kRegion = 4;

  FsmcBank1Region4(Reporter& reporter, const Rcc& rcc, const Fsmc& fsmc);

  std::string name() const override { return "FSMC_NE4"; }
  void reset(Cycles) override {}
  std::uint32_t read(std::uint32_t offset, unsigned size, Cycles now) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size, Cycles now) override;

  // The device on the bus. It sees each 16-bit bus write with dc = FSMC_A23,
  // which on a 16-bit bus is byte-address bit 24 (0x6C000000 command,
  // 0x6D000000 data).
  void attach(ParallelBusDevice* device) { device_ = device; }

 private:
  // Nothing changed since a write was last allowed.
  bool still_allowed() const { return allowed_rcc_ == rcc_.version() && allowed_fsmc_ == fsmc_.version(); }
  // The permission as last worked out, else check_permission().
  bool write_allowed(std::uint32_t offset, std::uint32_t value) {
    return still_allowed() || check_permission(offset, value);
  }
  // Every write but an aligned halfword that is still allowed.
  [[gnu::noinline]] void write_checked(std::uint32_t offset, std::uint32_t value, unsigned size, Cycles now);
  bool check_permission(std::uint32_t offset, std::uint32_t value);

  Reporter& reporter_;
  const Rcc& rcc_;
  const Fsmc& fsmc_;
  ParallelBusDevice* device_ = nullptr;
  // The RCC and FSMC versions under which a write was last allowed: every
  // write checks the clock enable and BCR4 only after one of them changed.
  std::uint32_t allowed_rcc_ = ~0u, allowed_fsmc_ = ~0u;
};

}  // namespace kestrel::sim::soc
