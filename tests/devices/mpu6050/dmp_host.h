// A host for the DMP model in tests: drives the MPU6050 through its register
// API the way the board's motion driver does (wake, 200 Hz, ranges, image
// upload, key writes, DMP switch), with a stand-in program that carries only
// what the model recognises: the size, the three fingerprints and the
// program's values at the configuration keys.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/devices/mpu6050/dmp_keys.h"
#include "sim/devices/mpu6050/mpu6050.h"

namespace kestrel::sim::test {

inline std::vector<std::uint8_t> stand_in_program() {
  using namespace dmp;
  std::vector<std::uint8_t> img(kProgramSize, 0x00);
  auto put = [&](std::uint16_t a, std::vector<std::uint8_t> b) {
    for (std::size_t i = 0; i < b.size(); ++i) img[a + i] = b[i];
  };
  for (const auto& f : kFingerprints) put(f.address, {f.bytes.begin(), f.bytes.end()});
  put(D_0_104, {0x02, 0xCA, 0xE3, 0x09});
  put(D_1_36, {0x04, 0xD6});
  put(D_1_40, {0x04, 0xCC});
  put(D_1_44, {0x04, 0xCC});
  put(D_1_88, {0x00, 0x05});
  put(D_1_90, {0x00, 0x64});
  put(D_1_92, {0x00, 0x20, 0x00, 0x00});
  put(D_1_212, {0x00, 0x65});
  put(D_1_216, {0x00, 0x64});
  put(D_1_218, {0x03, 0xE8});
  put(D_1_220, {0x00, 0x64});
  put(D_1_222, {0x00, 0x28});
  put(D_0_22, {0x00, 0x05});
  put(FCFG_1, {0xC5, 0xCD, 0xC7});
  put(FCFG_2, {0x0C, 0xC9, 0x2C});
  put(FCFG_7, {0x26, 0x46, 0x66});
  put(FCFG_3, {0x36, 0x56, 0x76});
  put(CFG_MOTION_BIAS, {0xB8, 0xAA, 0xB3, 0x8D, 0xB4, 0x98, 0x0D, 0x35, 0x5D});
  put(CFG_ANDROID_ORIENT_INT, {0xD8});
  put(CFG_20, {0xD8});
  put(CFG_LP_QUAT, {0x8B, 0x8B, 0x8B, 0x8B});
  put(CFG_8, {0xA3, 0xA3, 0xA3, 0xA3});
  put(CFG_GYRO_RAW_DATA, {0xB2, 0x8B, 0xB6, 0x9B});
  put(CFG_15, std::vector<std::uint8_t>(10, 0xA3));
  put(CFG_27, {0xA3});
  put(CFG_6, std::vector<std::uint8_t>(12, 0xA3));
  return img;
}

class DmpHost {
 public:
  explicit DmpHost(Mpu6050& sensor) : s_(sensor) {}

  Cycles now = 0;
  void set(std::uint8_t reg, std::uint8_t v) { s_.write_register(reg, v, now); }
  std::uint8_t get(std::uint8_t reg) { return s_.read_register(reg, now); }

  void write_mem(std::uint16_t addr, const std::vector<std::uint8_t>& bytes) {
    set(mpu6050::BANK_SEL, static_cast<std::uint8_t>(addr >> 8));
    set(mpu6050::MEM_START_ADDR, static_cast<std::uint8_t>(addr & 0xFF));
    for (auto b : bytes) set(mpu6050::MEM_R_W, b);
  }
  std::vector<std::uint8_t> read_mem(std::uint16_t addr, std::size_t n) {
    set(mpu6050::BANK_SEL, static_cast<std::uint8_t>(addr >> 8));
    set(mpu6050::MEM_START_ADDR, static_cast<std::uint8_t>(addr & 0xFF));
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(get(mpu6050::MEM_R_W));
    return out;
  }

  // Reset, wake on the gyro clock, +-2000 dps, +-2 g, 200 Hz with the 98 Hz
  // filter (what the board's start-up leaves).
  void wake() {
    using namespace mpu6050;
    set(PWR_MGMT_1, 0x80);
    set(PWR_MGMT_1, 0x01);
    set(PWR_MGMT_2, 0x00);
    set(GYRO_CONFIG, 0x18);
    set(ACCEL_CONFIG, 0x00);
    set(CONFIG, 0x02);
    set(SMPLRT_DIV, 4);
  }

  void upload(const std::vector<std::uint8_t>& img, std::uint16_t start = dmp::kProgramStart) {
    for (std::size_t off = 0; off < img.size(); off += 16) {
      std::size_t n = std::min<std::size_t>(16, img.size() - off);
      write_mem(static_cast<std::uint16_t>(off), {img.begin() + off, img.begin() + off + n});
    }
    set(mpu6050::DMP_CFG_1, static_cast<std::uint8_t>(start >> 8));
    set(mpu6050::DMP_CFG_2, static_cast<std::uint8_t>(start & 0xFF));
  }

  // The key writes of the board's start-up configuration: orientation 172
  // (body X = -chip X, body Y = -chip Y), 6-axis quaternion, accelerometer,
  // calibrated gyro, gyro calibration, tap and orientation gestures, 100
  // packets per second.
  void configure_startup(std::uint16_t rate_divider = 1) {
    using namespace dmp;
    write_mem(FCFG_1, {0x4C, 0xCD, 0x6C});
    write_mem(FCFG_2, {0x0C, 0xC9, 0x2C});
    write_mem(FCFG_3, {0x37, 0x57, 0x76});
    write_mem(FCFG_7, {0x27, 0x47, 0x66});
    write_mem(D_0_104, {0x02, 0xCA, 0xE3, 0x09});
    write_mem(CFG_15, {0xA3, 0xC0, 0xC8, 0xC2, 0xC4, 0xCC, 0xC6, 0xA3, 0xA3, 0xA3});
    write_mem(CFG_27, {0x20});
    write_mem(CFG_MOTION_BIAS, {0xB8, 0xAA, 0xB3, 0x8D, 0xB4, 0x98, 0x0D, 0x35, 0x5D});
    write_mem(CFG_GYRO_RAW_DATA, {0xB2, 0x8B, 0xB6, 0x9B});
    write_mem(CFG_20, {0xF8});
    for (std::uint16_t k : {D_1_212, D_1_216, D_1_220}) write_mem(k, {0x50, 0x00});
    for (std::uint16_t k : {D_1_36, D_1_40, D_1_44}) write_mem(k, {0x3C, 0x00});
    write_mem(D_1_72, {0x3F});
    write_mem(D_1_79, {0x00});
    write_mem(D_1_222, {0x00, 0x14});
    write_mem(D_1_218, {0x00, 0x64});
    write_mem(D_1_92, {0x00, 0x8E, 0xF9, 0x90});
    write_mem(D_1_90, {0x00, 0x08});
    write_mem(D_1_88, {0x00, 0x02});
    write_mem(CFG_ANDROID_ORIENT_INT, {0xD9});
    write_mem(CFG_LP_QUAT, {0x8B, 0x8B, 0x8B, 0x8B});
    write_mem(CFG_8, {0x20, 0x28, 0x30, 0x38});
    write_mem(D_0_22, {static_cast<std::uint8_t>(rate_divider >> 8), static_cast<std::uint8_t>(rate_divider)});
    write_mem(CFG_6, {0xFE, 0xF2, 0xAB, 0xC4, 0xAA, 0xF1, 0xDF, 0xDF, 0xBB, 0xAF, 0xDF, 0xDF});
  }

  // The FIFO reset with the DMP running, as the motion driver writes it.
  void start_dmp() {
    using namespace mpu6050;
    set(INT_ENABLE, 0x00);
    set(FIFO_EN, 0x00);
    set(USER_CTRL, 0x00);
    set(USER_CTRL, 0x0C);
    set(USER_CTRL, 0xC0);
    set(INT_ENABLE, 0x02);
    set(FIFO_EN, 0x00);
  }

  // wake + upload + start-up keys + DMP on.
  void bring_up(std::uint16_t rate_divider = 1) {
    wake();
    upload(stand_in_program());
    configure_startup(rate_divider);
    start_dmp();
  }

  unsigned count(Cycles t) {
    now = t;
    return (get(mpu6050::FIFO_COUNTH) << 8) | get(mpu6050::FIFO_COUNTL);
  }
  std::vector<std::uint8_t> pop(std::size_t n) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(get(mpu6050::FIFO_R_W));
    return out;
  }

 private:
  Mpu6050& s_;
};

struct Packet {
  std::int32_t quat[4];
  std::int16_t accel[3], gyro[3];
  std::uint8_t gesture[4];
};

inline std::int32_t be32(const std::uint8_t* p) {
  return static_cast<std::int32_t>((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                   (std::uint32_t{p[2]} << 8) | p[3]);
}
inline std::int16_t be16(const std::uint8_t* p) { return static_cast<std::int16_t>((p[0] << 8) | p[1]); }

// Splits a 32-byte packet of the start-up feature set.
inline Packet decode_packet(const std::vector<std::uint8_t>& b) {
  Packet p{};
  for (int i = 0; i < 4; ++i) p.quat[i] = be32(&b[4 * i]);
  for (int i = 0; i < 3; ++i) {
    p.accel[i] = be16(&b[16 + 2 * i]);
    p.gyro[i] = be16(&b[22 + 2 * i]);
  }
  for (int i = 0; i < 4; ++i) p.gesture[i] = b[28 + i];
  return p;
}

}  // namespace kestrel::sim::test
