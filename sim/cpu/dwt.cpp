#include "sim/cpu/dwt.h"

namespace kestrel::sim {

namespace {
// DWT_CTRL.NUMCOMP: the Cortex-M3 has four comparators.
constexpr std::uint32_t kNumComp = 4u << 28;
// Peripheral ID 4..7, 0..3 and component ID 0..3 at 0xFD0..0xFFC, as the
// Cortex-M3 TRM's DWT register summary gives them (r2p1).
constexpr std::uint32_t kIdBase = 0xFD0;
constexpr std::uint8_t kIds[12] = {0x04, 0x00, 0x00, 0x00, 0x02, 0xB0, 0x3B, 0x00, 0x0D, 0xE0, 0x05, 0xB1};
}  // namespace

// The DWT counts core cycles, not board time: `now` is not needed.
void Dwt::reset(Cycles) {
  demcr_ = 0;
  ctrl_ = 0;
  count_ = 0;
  since_ = core_cycles_();
}

std::uint32_t Dwt::cyccnt() const {
  if (!counting()) return count_;
  return count_ + static_cast<std::uint32_t>(core_cycles_() - since_);
}

void Dwt::settle() {
  count_ = cyccnt();
  since_ = core_cycles_();
}

void Dwt::write_demcr(std::uint32_t value) {
  settle();
  // TRCENA and the vector-catch and monitor bits are kept; only TRCENA acts.
  demcr_ = value & 0x010F07F1u;
}

std::uint32_t Dwt::read(std::uint32_t offset, unsigned size, Cycles) {
  std::uint32_t word = offset & ~3u, v = 0;
  if (word == kCtrl)
    v = kNumComp | ctrl_;
  else if (word == kCyccnt)
    v = cyccnt();
  else if (word >= kIdBase)
    v = kIds[(word - kIdBase) / 4];
  else
    reporter_.report(name(), "unmodelled", "read of unmodelled DWT register at offset " + hex(word, 3) + " (reads 0)");
  return v >> (8 * (offset & 3)) & (size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1);
}

void Dwt::write(std::uint32_t offset, std::uint32_t value, unsigned size, Cycles) {
  if (size != 4 || (offset & 3)) {
    reporter_.report(name(), "size", "DWT registers take word writes only; " + std::to_string(size) + "-byte write ignored");
    return;
  }
  if (offset == kCtrl) {
    settle();
    ctrl_ = value & kCycCntEna;
  } else if (offset == kCyccnt) {
    count_ = value;
    since_ = core_cycles_();
  } else {
    reporter_.report(name(), "unmodelled", "write of unmodelled DWT register at offset " + hex(offset, 3) + " ignored");
  }
}

}  // namespace kestrel::sim
