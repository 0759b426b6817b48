#include "sim/soc/fsmc.h"

#include "sim/soc/regaccess.h"
#include "sim/soc/stm32f103.h"

namespace kestrel::sim::soc {

namespace {
// Reset values: region 1 is an enabled 16-bit NOR flash (boot from NOR
// possible), regions 2..4 disabled SRAM, all timings at their maximum.
constexpr std::uint32_t kBcr1Reset = 0x0000'30DBu, kBcrReset = 0x0000'30D2u, kBtrReset = 0x0FFF'FFFFu;
constexpr std::uint32_t kBcrWritable = 0x0008'FF7Fu;  // bit 7 is reserved (reads 1)
constexpr std::uint32_t kBcrFixedOnes = 1u << 7;
constexpr std::uint32_t kBtrWritable = 0x3FFF'FFFFu;
constexpr std::uint32_t kBwtrWritable = 0x3FF0'FFFFu;
constexpr std::uint32_t kBwtrBase = 0x104;
}  // namespace

Fsmc::Fsmc(Reporter& reporter, const Rcc& rcc) : reporter_(reporter), rcc_(rcc) { reset(0); }

void Fsmc::reset(Cycles) {
  bcr_ = {kBcr1Reset, kBcrReset, kBcrReset, kBcrReset};
  btr_.fill(kBtrReset);
  bwtr_.fill(kBtrReset);
  changed();
}

void Fsmc::changed() {
  ++version_;
  for (auto& l : listeners_) l();
}

bool Fsmc::clocked() const { return rcc_.enabled(Bus::AHB, ahbenr::kFsmc); }

unsigned Fsmc::bus_width(unsigned region) const {
  switch ((bcr(region) >> kMwidShift) & 3u) {
    case 0:
      return 8;
    case 1:
      return 16;
    default:
      return 0;
  }
}

std::uint32_t* Fsmc::reg_at(std::uint32_t offset) {
  if (offset < 0x20) return (offset & 4u) ? &btr_[offset / 8] : &bcr_[offset / 8];
  if (offset >= kBwtrBase && offset < kBwtrBase + 0x20 && ((offset - kBwtrBase) % 8) == 0)
    return &bwtr_[(offset - kBwtrBase) / 8];
  return nullptr;
}

std::uint32_t Fsmc::read(std::uint32_t offset, unsigned size, Cycles) {
  if (!access_aligned(reporter_, *this, offset, size)) return 0;
  std::uint32_t reg = offset & ~3u;
  if (!clocked()) {
    reporter_.report(name(), "clock-off-read",
                     "FSMC register read at offset " + hex(reg, 3) + " with its clock off (RCC_AHBENR FSMCEN clear): reads 0");
    return 0;
  }
  std::uint32_t* r = reg_at(reg);
  if (!r) {
    report_unmodelled(reporter_, name(), "read", reg, 0, "NAND/PC Card or reserved register");
    return 0;
  }
  return read_lanes(*r, offset, size);
}

void Fsmc::write(std::uint32_t offset, std::uint32_t value, unsigned size, Cycles) {
  if (!access_aligned(reporter_, *this, offset, size)) return;
  std::uint32_t reg = offset & ~3u;
  if (!clocked()) {
    reporter_.report(name(), "clock-off-write",
                     "FSMC register write " + hex(value) + " at offset " + hex(reg, 3) +
                         " with its clock off (RCC_AHBENR FSMCEN clear): ignored");
    return;
  }
  std::uint32_t* r = reg_at(reg);
  if (!r) {
    report_unmodelled(reporter_, name(), "write", reg, value, "NAND/PC Card or reserved register");
    return;
  }
  std::uint32_t v = size == 4 ? value : ahb_merge(*r, offset, value, size);
  if (reg < 0x20 && !(reg & 4u)) {
    *r = (v & kBcrWritable) | kBcrFixedOnes;
    if (((v >> kMwidShift) & 3u) >= 2)
      reporter_.report(name(), "mwid-reserved@" + hex(reg, 3),
                       "FSMC_BCR" + std::to_string(reg / 8 + 1) + " MWID = " + std::to_string((v >> kMwidShift) & 3u) + " is reserved");
  } else if (reg < 0x20) {
    *r = v & kBtrWritable;
  } else {
    *r = v & kBwtrWritable;
  }
  changed();
  // The core's cycle model times bank 1 region 4 accesses from BTR4
  // (Stm32f103Peripherals::wait_states); BWTR and the other regions'
  // timings are kept only.
}

FsmcBank1Region4::FsmcBank1Region4(Reporter& reporter, const Rcc& rcc, const Fsmc& fsmc)
    : reporter_(reporter), rcc_(rcc), fsmc_(fsmc) {}

bool FsmcBank1Region4::check_permission(std::uint32_t offset, std::uint32_t value) {
  // Built only when a write is refused: this path runs for every pixel.
  auto where = [&] { return "write " + hex(value) + " at " + hex(addr::kFsmcBank1Region4 + offset); };
  if (!fsmc_.clocked()) {
    reporter_.report(name(), "clock-off", where() + " with the FSMC clock off (RCC_AHBENR FSMCEN clear): lost");
    return false;
  }
  std::uint32_t bcr = fsmc_.bcr(kRegion);
  if (!(bcr & Fsmc::kMbken)) {
    reporter_.report(name(), "disabled", where() + " with bank 1 region 4 disabled (FSMC_BCR4 MBKEN clear): lost");
    return false;
  }
  if (!(bcr & Fsmc::kWren)) {
    // On silicon the FSMC answers with an AHB error (a bus fault).
    reporter_.report(name(), "wren", where() + " with FSMC_BCR4 WREN clear: the FSMC signals an AHB error; lost");
    return false;
  }
  if (fsmc_.bus_width(kRegion) != 16) {
    reporter_.report(name(), "width",
                     where() + " with bank 1 region 4 not 16 bits wide (FSMC_BCR4 MWID = " +
                         std::to_string((bcr >> Fsmc::kMwidShift) & 3u) + "): the 16-bit panel bus is not driven as wired; lost");
    return false;
  }
  // A refused write is checked (and reported) again every time.
  allowed_rcc_ = rcc_.version();
  allowed_fsmc_ = fsmc_.version();
  return true;
}

void FsmcBank1Region4::write(std::uint32_t offset, std::uint32_t value, unsigned size, Cycles now) {
  // A pixel: one bus cycle, without the checks below while nothing changed.
  // A 16-bit device: HADDR[25:1] drives FSMC_A[24:0], so A23 is bit 24.
  if (size == 2 && !(offset & 1u) && device_ && still_allowed()) {
    device_->bus_write((offset >> 24) & 1u, static_cast<std::uint16_t>(value), now);
    return;
  }
  write_checked(offset, value, size, now);
}

void FsmcBank1Region4::write_checked(std::uint32_t offset, std::uint32_t value, unsigned size, Cycles now) {
  check_access_size(*this, size);
  if (!write_allowed(offset, value)) return;
  // A 16-bit device: HADDR[25:1] drives FSMC_A[24:0], so A23 is bit 24.
  const bool dc = (offset >> 24) & 1u;
  if (size == 1) {
    // Byte writes use the byte-lane strobes NBL0/NBL1, which the panel does
    // not have: it would latch a half-valid word.
    reporter_.report(name(), "byte-write",
                     "byte write " + hex(value & 0xFFu, 2) + " at " + hex(addr::kFsmcBank1Region4 + offset) +
                         " to the 16-bit panel bus: not modelled, lost");
    return;
  }
  if (offset & 1u) {
    reporter_.report(name(), "unaligned", "unaligned " + std::to_string(size) + "-byte write at " +
                                              hex(addr::kFsmcBank1Region4 + offset) + ": lost");
    return;
  }
  if (!device_) {
    reporter_.report(name(), "no-device", "write at " + hex(addr::kFsmcBank1Region4 + offset) + " with nothing attached");
    return;
  }
  // Deviation: both halves of a word reach the device at the time of the
  // access; the second bus cycle's delay is in the wait states only.
  device_->bus_write(dc, static_cast<std::uint16_t>(value), now);
  // A word access is split by the FSMC into two 16-bit accesses, the low
  // half first, at the address and the address + 2.
  if (size == 4) device_->bus_write(((offset + 2) >> 24) & 1u, static_cast<std::uint16_t>(value >> 16), now);
}

std::uint32_t FsmcBank1Region4::read(std::uint32_t offset, unsigned size, Cycles) {
  check_access_size(*this, size);
  // The panel's read strobe is wired, but the firmware never reads it back
  // and the panel model has no read path.
  reporter_.report(name(), "read",
                   std::to_string(size) + "-byte read at " + hex(addr::kFsmcBank1Region4 + offset) +
                       ": reading the panel is not modelled, reads 0");
  return 0;
}

}  // namespace kestrel::sim::soc
