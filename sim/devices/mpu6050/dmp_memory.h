// The DMP's on-chip memory: banks of 256 bytes holding the uploaded program,
// its data and the configuration keys. The host reaches it through BANK_SEL,
// MEM_START_ADDR and the MEM_R_W port (see Mpu6050); the DMP model reads the
// keys from here.
//
// 16 banks (4 KiB) are modelled; the program occupies banks 0..11. The memory
// is cleared at power-on and by a device reset (the program has to be
// uploaded again after every sensor reset).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

namespace kestrel::sim {

class DmpMemory {
 public:
  static constexpr unsigned kBankSize = 256;
  static constexpr unsigned kBanks = 16;
  static constexpr unsigned kSize = kBankSize * kBanks;

  void clear();

  std::uint8_t read(std::uint16_t address) const;
  void write(std::uint16_t address, std::uint8_t value);
  // Big-endian words, as the program keeps them.
  std::uint16_t read16(std::uint16_t address) const;
  std::uint32_t read32(std::uint16_t address) const;
  template <std::size_t N>
  bool holds(std::uint16_t address, const std::array<std::uint8_t, N>& bytes) const {
    for (std::size_t i = 0; i < N; ++i)
      if (read(static_cast<std::uint16_t>(address + i)) != bytes[i]) return false;
    return true;
  }

  // First address where the uploaded program differs from the fingerprints
  // the DMP model recognises, or nothing when all three match.
  std::optional<std::uint16_t> fingerprint_mismatch() const;

  // Counts writes, so readers can tell when to decode the keys again.
  std::uint64_t generation() const { return generation_; }

  // Fault: reads of `address` through the host port come back with `mask`
  // flipped (a marginal memory cell or a disturbed read-back); 0 removes it.
  void corrupt_host_reads(std::uint16_t address, std::uint8_t mask);
  std::uint8_t host_read(std::uint16_t address) const;

 private:
  std::array<std::uint8_t, kSize> bytes_{};
  std::uint64_t generation_ = 0;
  std::map<std::uint16_t, std::uint8_t> corrupt_;
};

}  // namespace kestrel::sim
