/*
 * Holds the DMP's memory as one flat byte array; each write or clear that lands advances a
 * generation count, by which the engine knows its decoded keys are stale.
 */
#include "sim/devices/mpu6050/dmp_memory.h"

#include "sim/devices/mpu6050/dmp_keys.h"

namespace kestrel::sim {

void DmpMemory::clear() {
  bytes_.fill(0);
  // Counts as a change, so keys decoded earlier are not kept; the faults in corrupt_ survive a
  // clear.
  ++generation_;
}

std::uint8_t DmpMemory::read(std::uint16_t address) const { return address < kSize ? bytes_[address] : 0; }

void DmpMemory::write(std::uint16_t address, std::uint8_t value) {
  if (address >= kSize) return;
  bytes_[address] = value;
  ++generation_;
}

std::uint16_t DmpMemory::read16(std::uint16_t address) const {
  return static_cast<std::uint16_t>((read(address) << 8) | read(static_cast<std::uint16_t>(address + 1)));
}

std::uint32_t DmpMemory::read32(std::uint16_t address) const {
  // Widened before the shift, since a high half of 0x8000 or more would not fit a promoted int.
  return (std::uint32_t{read16(address)} << 16) | read16(static_cast<std::uint16_t>(address + 2));
}

std::optional<std::uint16_t> DmpMemory::fingerprint_mismatch() const {
  for (const auto& f : dmp::kFingerprints)
    for (std::size_t i = 0; i < f.bytes.size(); ++i) {
      auto a = static_cast<std::uint16_t>(f.address + i);
      if (read(a) != f.bytes[i]) return a;
    }
  return std::nullopt;
}

void DmpMemory::corrupt_host_reads(std::uint16_t address, std::uint8_t mask) {
  if (mask)
    corrupt_[address] = mask;
  else
    corrupt_.erase(address);
}

std::uint8_t DmpMemory::host_read(std::uint16_t address) const {
  std::uint8_t v = read(address);
  auto it = corrupt_.find(address);
  // The stored byte stays intact: 0xA3 under mask 0x01 comes back as 0xA2 here, while read() still
  // gives 0xA3.
  return it == corrupt_.end() ? v : static_cast<std::uint8_t>(v ^ it->second);
}

}  // namespace kestrel::sim
