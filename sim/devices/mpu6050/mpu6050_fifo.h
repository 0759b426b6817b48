// The MPU6050's 1024-byte FIFO buffer.
//
// Writers (the sensor routing of FIFO_EN, the DMP, the host through FIFO_R_W)
// append whole records; the host reads bytes from the oldest end through
// FIFO_R_W. Two behaviours follow the register map:
//  - overflow: when a record does not fit, the oldest bytes are dropped to
//    make room and the new data is written (the FIFO keeps the newest 1024
//    bytes); the caller raises FIFO_OFLOW_INT. Dropping bytes, not records,
//    means the data after an overflow is no longer aligned to record starts,
//    which is why drivers reset the FIFO when they see the flag;
//  - reading an empty FIFO returns the last byte that was read (0x00 after a
//    reset) and takes nothing out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kestrel::sim {

class Mpu6050Fifo {
 public:
  static constexpr std::size_t kSize = 1024;

  // FIFO_RESET: empties the buffer.
  void reset();
  // Appends `n` bytes; returns true when older bytes were overwritten.
  bool push(const std::uint8_t* data, std::size_t n);
  // Takes the oldest byte; on an empty FIFO returns the last byte read.
  std::uint8_t pop();
  std::size_t count() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The byte `i` places from the oldest end (for inspection).
  std::uint8_t peek(std::size_t i) const { return buf_[(head_ + i) % kSize]; }

 private:
  std::array<std::uint8_t, kSize> buf_{};
  std::size_t head_ = 0;   // oldest byte
  std::size_t count_ = 0;
  std::uint8_t last_read_ = 0;
};

}  // namespace kestrel::sim
