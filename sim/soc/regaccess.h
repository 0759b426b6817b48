// Bus-width rules shared by the register models.
//
// Every model decodes its registers by word offset. A byte or halfword
// access is widened here the way the chip's buses do it:
//  - AHB peripherals (RCC, flash interface, FSMC registers) take byte,
//    halfword and word accesses; a narrow write changes only its own lanes.
//  - On the APB bridges a narrow write is turned into a 32-bit write whose
//    data is the 8- or 16-bit value duplicated over the word (RM0008 3.1).
//    So a halfword write of 0x0020 to GPIOx_BSRR writes 0x00200020: the
//    pin is both set and reset, and set wins, just as on silicon.
// Reads return the lanes the access asked for.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "sim/base/device.h"
#include "sim/base/report.h"

namespace kestrel::sim::soc {

inline std::uint32_t lane_mask(unsigned size) {
  return size == 4 ? 0xFFFF'FFFFu : ((1u << (8 * size)) - 1u);
}

// Rejects sizes no bus produces; a caller bug, not firmware behaviour.
// (The device's name is built only for the message: these run at every access.)
inline void check_access_size(const MmioDevice& device, unsigned size) {
  if (size != 1 && size != 2 && size != 4)
    throw std::invalid_argument(device.name() + ": access size " + std::to_string(size) +
                                " is not 1, 2 or 4 bytes");
}

// True when the access stays inside one 32-bit register. The Cortex-M3
// splits unaligned accesses before they reach a peripheral, so an unaligned
// one here means the caller did not; it is reported and ignored.
// (The refusal is kept out of line: the check runs at every access.)
[[gnu::cold, gnu::noinline]] inline bool refuse_access(Reporter& reporter, const MmioDevice& device,
                                                        std::uint32_t offset, unsigned size) {
  check_access_size(device, size);
  reporter.report(device.name(), "unaligned@" + hex(offset),
                  "unaligned " + std::to_string(size) + "-byte access at offset " + hex(offset, 3) +
                      " ignored");
  return false;
}
inline bool access_aligned(Reporter& reporter, const MmioDevice& device, std::uint32_t offset, unsigned size) {
  if ((size == 4 || size == 2 || size == 1) && (offset & (size - 1)) == 0) [[likely]]
    return true;
  return refuse_access(reporter, device, offset, size);
}

inline std::uint32_t read_lanes(std::uint32_t reg, std::uint32_t offset, unsigned size) {
  return (reg >> (8 * (offset & 3u))) & lane_mask(size);
}

// APB bridge: the narrow datum fills every lane of the 32-bit write.
inline std::uint32_t apb_widen(std::uint32_t value, unsigned size) {
  if (size == 1) return (value & 0xFFu) * 0x0101'0101u;
  if (size == 2) return (value & 0xFFFFu) * 0x0001'0001u;
  return value;
}

// AHB: a narrow write replaces only its own lanes of the register.
inline std::uint32_t ahb_merge(std::uint32_t old, std::uint32_t offset, std::uint32_t value,
                               unsigned size) {
  unsigned shift = 8 * (offset & 3u);
  std::uint32_t mask = lane_mask(size) << shift;
  return (old & ~mask) | ((value << shift) & mask);
}

// Which lanes of the word a narrow AHB write touched.
inline std::uint32_t ahb_lanes(std::uint32_t offset, unsigned size) {
  return lane_mask(size) << (8 * (offset & 3u));
}

inline void report_unmodelled(Reporter& reporter, const std::string& device, const char* access,
                              std::uint32_t offset, std::uint32_t value, const std::string& what) {
  reporter.report(device, std::string(access) + "@" + hex(offset, 3) + ":" + what,
                  std::string(access) + " at offset " + hex(offset, 3) + " value " + hex(value) +
                      ": " + what + " not modelled");
}

}  // namespace kestrel::sim::soc
