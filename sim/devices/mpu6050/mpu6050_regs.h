// MPU6050 register numbers and bit fields, named as in the chip's register
// map. Registers 0x00..0x0C (factory offsets and product revision) and the
// DMP registers (0x39, 0x6D..0x71) are not in the public register map; their
// names here are our own.
#pragma once

#include <cstdint>

namespace kestrel::sim::mpu6050 {

enum Reg : std::uint8_t {
  XG_OFFS_TC = 0x00,  // factory trim, 0x00..0x05
  XA_OFFS_H = 0x06,   // accelerometer offsets, 0x06..0x0B
  PRODUCT_ID = 0x0C,
  SELF_TEST_X = 0x0D,
  SELF_TEST_Y = 0x0E,
  SELF_TEST_Z = 0x0F,
  SELF_TEST_A = 0x10,
  SMPLRT_DIV = 0x19,
  CONFIG = 0x1A,
  GYRO_CONFIG = 0x1B,
  ACCEL_CONFIG = 0x1C,
  FF_THR = 0x1D,
  FF_DUR = 0x1E,
  MOT_THR = 0x1F,
  MOT_DUR = 0x20,
  ZRMOT_THR = 0x21,
  ZRMOT_DUR = 0x22,
  FIFO_EN = 0x23,
  I2C_MST_CTRL = 0x24,
  I2C_SLV0_ADDR = 0x25,  // auxiliary-bus slave registers 0x25..0x35
  I2C_SLV4_DI = 0x35,
  I2C_MST_STATUS = 0x36,
  INT_PIN_CFG = 0x37,
  INT_ENABLE = 0x38,
  DMP_INT_STATUS = 0x39,
  INT_STATUS = 0x3A,
  ACCEL_XOUT_H = 0x3B,
  ACCEL_XOUT_L = 0x3C,
  ACCEL_YOUT_H = 0x3D,
  ACCEL_YOUT_L = 0x3E,
  ACCEL_ZOUT_H = 0x3F,
  ACCEL_ZOUT_L = 0x40,
  TEMP_OUT_H = 0x41,
  TEMP_OUT_L = 0x42,
  GYRO_XOUT_H = 0x43,
  GYRO_XOUT_L = 0x44,
  GYRO_YOUT_H = 0x45,
  GYRO_YOUT_L = 0x46,
  GYRO_ZOUT_H = 0x47,
  GYRO_ZOUT_L = 0x48,
  EXT_SENS_DATA_00 = 0x49,  // 0x49..0x60
  EXT_SENS_DATA_23 = 0x60,
  I2C_SLV0_DO = 0x63,  // 0x63..0x66
  I2C_SLV3_DO = 0x66,
  I2C_MST_DELAY_CTRL = 0x67,
  SIGNAL_PATH_RESET = 0x68,
  MOT_DETECT_CTRL = 0x69,
  USER_CTRL = 0x6A,
  PWR_MGMT_1 = 0x6B,
  PWR_MGMT_2 = 0x6C,
  BANK_SEL = 0x6D,
  MEM_START_ADDR = 0x6E,
  MEM_R_W = 0x6F,
  DMP_CFG_1 = 0x70,
  DMP_CFG_2 = 0x71,
  FIFO_COUNTH = 0x72,
  FIFO_COUNTL = 0x73,
  FIFO_R_W = 0x74,
  WHO_AM_I = 0x75,
};

constexpr unsigned kRegisterCount = 0x76;

// CONFIG
constexpr std::uint8_t CONFIG_DLPF_CFG_MASK = 0x07;
constexpr std::uint8_t CONFIG_EXT_SYNC_SET_MASK = 0x38;
// GYRO_CONFIG / ACCEL_CONFIG
constexpr std::uint8_t CFG_XST = 0x80, CFG_YST = 0x40, CFG_ZST = 0x20;
constexpr std::uint8_t CFG_FS_MASK = 0x18;
constexpr unsigned CFG_FS_SHIFT = 3;
// INT_STATUS
constexpr std::uint8_t INT_DATA_RDY = 0x01;
constexpr std::uint8_t INT_DMP = 0x02;
constexpr std::uint8_t INT_FIFO_OFLOW = 0x10;
// USER_CTRL
constexpr std::uint8_t USER_SIG_COND_RESET = 0x01;
constexpr std::uint8_t USER_I2C_MST_RESET = 0x02;
constexpr std::uint8_t USER_FIFO_RESET = 0x04;
constexpr std::uint8_t USER_DMP_RESET = 0x08;
constexpr std::uint8_t USER_I2C_IF_DIS = 0x10;
constexpr std::uint8_t USER_I2C_MST_EN = 0x20;
constexpr std::uint8_t USER_FIFO_EN = 0x40;
constexpr std::uint8_t USER_DMP_EN = 0x80;
// PWR_MGMT_1
constexpr std::uint8_t PWR1_DEVICE_RESET = 0x80;
constexpr std::uint8_t PWR1_SLEEP = 0x40;
constexpr std::uint8_t PWR1_CYCLE = 0x20;
constexpr std::uint8_t PWR1_TEMP_DIS = 0x08;
constexpr std::uint8_t PWR1_CLKSEL_MASK = 0x07;
// PWR_MGMT_2
constexpr std::uint8_t PWR2_LP_WAKE_CTRL_MASK = 0xC0;
constexpr std::uint8_t PWR2_STBY_XA = 0x20, PWR2_STBY_YA = 0x10, PWR2_STBY_ZA = 0x08;
constexpr std::uint8_t PWR2_STBY_XG = 0x04, PWR2_STBY_YG = 0x02, PWR2_STBY_ZG = 0x01;

// Name of a register for messages ("PWR_MGMT_1", or "0x2B" for the
// auxiliary-bus block and unnamed registers).
const char* register_name(std::uint8_t reg);

}  // namespace kestrel::sim::mpu6050
