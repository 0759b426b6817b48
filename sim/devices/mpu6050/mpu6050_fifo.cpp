/*
 * Bytes sit in a ring described by the oldest index and a count, from which push derives the write
 * slot.
 */
#include "sim/devices/mpu6050/mpu6050_fifo.h"

namespace kestrel::sim {

void Mpu6050Fifo::reset() {
  head_ = 0;
  count_ = 0;
  last_read_ = 0;
}

bool Mpu6050Fifo::push(const std::uint8_t* data, std::size_t n) {
  bool overflow = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (count_ == kSize) {
      // Full: the oldest byte gives way to the new one.
      head_ = (head_ + 1) % kSize;
      --count_;
      overflow = true;
    }
    // With head_ at 1000 and count_ at 30, the slot is 1030 % 1024 = 6.
    buf_[(head_ + count_) % kSize] = data[i];
    ++count_;
  }
  return overflow;
}

std::uint8_t Mpu6050Fifo::pop() {
  if (count_ == 0) return last_read_;
  last_read_ = buf_[head_];
  head_ = (head_ + 1) % kSize;
  --count_;
  return last_read_;
}

}  // namespace kestrel::sim
