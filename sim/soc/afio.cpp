/*
 * Keeps the AFIO registers so that firmware can read back its settings, and reports writes that
 * ask for an effect the model does not carry out. Both access paths check alignment first and then
 * the APB2 clock enable, so with the clock off nothing is stored and reads give 0. Reported values
 * are still stored, cut to the bits each register keeps.
 */
#include "sim/soc/afio.h"

#include "sim/soc/regaccess.h"
#include "sim/soc/stm32f103.h"

namespace kestrel::sim::soc {

namespace {
constexpr std::uint32_t kSwjCfgMask = 0x7u << 24;  // write-only: debug port pin release
}

Afio::Afio(Reporter& reporter, const Rcc& rcc) : reporter_(reporter), rcc_(rcc) { reset(0); }

void Afio::reset(Cycles) {
  evcr_ = mapr_ = mapr2_ = 0;
  for (auto& e : exticr_) e = 0;
}

std::uint32_t Afio::read(std::uint32_t offset, unsigned size, Cycles) {
  if (!access_aligned(reporter_, *this, offset, size)) return 0;
  std::uint32_t reg = offset & ~3u;
  if (!rcc_.enabled(Bus::APB2, apb2enr::kAfio)) {
    reporter_.report(name(), "clock-off-read", "AFIO read at offset " + hex(reg, 3) + " with its clock off: reads 0");
    return 0;
  }
  std::uint32_t v = 0;
  // The debug port field is masked out of MAPR on reading, though mapr() still returns it as
  // stored.
  if (reg == kEvcr)
    v = evcr_;
  else if (reg == kMapr)
    v = mapr_ & ~kSwjCfgMask;
  else if (reg >= kExticr1 && reg < kExticr1 + 16)
    v = exticr_[(reg - kExticr1) / 4];
  else if (reg == kMapr2)
    v = mapr2_;
  else
    report_unmodelled(reporter_, name(), "read", reg, 0, "reserved register");
  return read_lanes(v, offset, size);
}

void Afio::write(std::uint32_t offset, std::uint32_t value, unsigned size, Cycles) {
  if (!access_aligned(reporter_, *this, offset, size)) return;
  std::uint32_t reg = offset & ~3u;
  // Nothing is merged with the old contents: whatever the access size, the widened value replaces
  // the register.
  std::uint32_t v = apb_widen(value, size);
  if (!rcc_.enabled(Bus::APB2, apb2enr::kAfio)) {
    reporter_.report(name(), "clock-off-write",
                     "AFIO write " + hex(v) + " at offset " + hex(reg, 3) + " with its clock off: ignored");
    return;
  }
  if (reg == kEvcr) {
    if (v & 0xFFu) report_unmodelled(reporter_, name(), "write", reg, v, "event output (EVCR)");
    evcr_ = v & 0xFFu;
  } else if (reg == kMapr) {
    // SWJ_CFG only frees debug pins the board does not use; the remaps
    // would move peripherals to other pins, which the board does not wire.
    if (v & ~kSwjCfgMask) report_unmodelled(reporter_, name(), "write", reg, v, "peripheral pin remapping (MAPR)");
    // Keeps bits 0 to 20 and the debug port field in bits 24 to 26.
    mapr_ = v & 0x071F'FFFFu;
  } else if (reg >= kExticr1 && reg < kExticr1 + 16) {
    if (v & 0xFFFFu) report_unmodelled(reporter_, name(), "write", reg, v, "external interrupt routing (EXTICR)");
    // Offset 0x0C gives (0x0C - 0x08) / 4 = 1, the second of the four registers.
    exticr_[(reg - kExticr1) / 4] = v & 0xFFFFu;
  } else if (reg == kMapr2) {
    if (v) report_unmodelled(reporter_, name(), "write", reg, v, "peripheral pin remapping (MAPR2)");
    mapr2_ = v & 0x7E0u;
  } else {
    report_unmodelled(reporter_, name(), "write", reg, v, "reserved register");
  }
}

}  // namespace kestrel::sim::soc
