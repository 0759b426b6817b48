// Plain MPU6050 register access over the software two-wire bus, and the
// sensor's register map (register numbers MPU6050_RA_*, field positions,
// lengths and values), written from the chip's register map document.
// Registers 0x00..0x0C and 0x6D..0x71 are not in the public map; they carry
// the names the motion driver gives them (offsets, product ID, DMP memory).
#pragma once

#include <stdint.h>

// Write address byte of the sensor (7-bit address 0x68, AD0 low), and of the
// alternative address 0x69 (AD0 high, not used on this board).
#define MPU6050_ADDRESS_AD0_LOW   0x68
#define MPU6050_ADDRESS_AD0_HIGH  0x69
#define MPU6050_SLAVE_ADDRESS     (MPU6050_ADDRESS_AD0_LOW << 1)
#define MPU6050_SLAVE1_ADDRESS    (MPU6050_ADDRESS_AD0_HIGH << 1)

// ---------------------------------------------------------------------------
// Register numbers

#define MPU6050_RA_XG_OFFS_TC       0x00
#define MPU6050_RA_YG_OFFS_TC       0x01
#define MPU6050_RA_ZG_OFFS_TC       0x02
#define MPU6050_RA_X_FINE_GAIN      0x03
#define MPU6050_RA_Y_FINE_GAIN      0x04
#define MPU6050_RA_Z_FINE_GAIN      0x05
#define MPU6050_RA_XA_OFFS_H        0x06
#define MPU6050_RA_XA_OFFS_L_TC     0x07
#define MPU6050_RA_YA_OFFS_H        0x08
#define MPU6050_RA_YA_OFFS_L_TC     0x09
#define MPU6050_RA_ZA_OFFS_H        0x0A
#define MPU6050_RA_ZA_OFFS_L_TC     0x0B
#define MPU6050_RA_PRODUCT_ID       0x0C
#define MPU6050_RA_SELF_TEST_X      0x0D
#define MPU6050_RA_SELF_TEST_Y      0x0E
#define MPU6050_RA_SELF_TEST_Z      0x0F
#define MPU6050_RA_SELF_TEST_A      0x10
#define MPU6050_RA_XG_OFFS_USRH     0x13
#define MPU6050_RA_XG_OFFS_USRL     0x14
#define MPU6050_RA_YG_OFFS_USRH     0x15
#define MPU6050_RA_YG_OFFS_USRL     0x16
#define MPU6050_RA_ZG_OFFS_USRH     0x17
#define MPU6050_RA_ZG_OFFS_USRL     0x18
#define MPU6050_RA_SMPLRT_DIV       0x19
#define MPU6050_RA_CONFIG           0x1A
#define MPU6050_RA_GYRO_CONFIG      0x1B
#define MPU6050_RA_ACCEL_CONFIG     0x1C
#define MPU6050_RA_FF_THR           0x1D
#define MPU6050_RA_FF_DUR           0x1E
#define MPU6050_RA_MOT_THR          0x1F
#define MPU6050_RA_MOT_DUR          0x20
#define MPU6050_RA_ZRMOT_THR        0x21
#define MPU6050_RA_ZRMOT_DUR        0x22
#define MPU6050_RA_FIFO_EN          0x23
#define MPU6050_RA_I2C_MST_CTRL     0x24
#define MPU6050_RA_I2C_SLV0_ADDR    0x25
#define MPU6050_RA_I2C_SLV0_REG     0x26
#define MPU6050_RA_I2C_SLV0_CTRL    0x27
#define MPU6050_RA_I2C_SLV1_ADDR    0x28
#define MPU6050_RA_I2C_SLV1_REG     0x29
#define MPU6050_RA_I2C_SLV1_CTRL    0x2A
#define MPU6050_RA_I2C_SLV2_ADDR    0x2B
#define MPU6050_RA_I2C_SLV2_REG     0x2C
#define MPU6050_RA_I2C_SLV2_CTRL    0x2D
#define MPU6050_RA_I2C_SLV3_ADDR    0x2E
#define MPU6050_RA_I2C_SLV3_REG     0x2F
#define MPU6050_RA_I2C_SLV3_CTRL    0x30
#define MPU6050_RA_I2C_SLV4_ADDR    0x31
#define MPU6050_RA_I2C_SLV4_REG     0x32
#define MPU6050_RA_I2C_SLV4_DO      0x33
#define MPU6050_RA_I2C_SLV4_CTRL    0x34
#define MPU6050_RA_I2C_SLV4_DI      0x35
#define MPU6050_RA_I2C_MST_STATUS   0x36
#define MPU6050_RA_INT_PIN_CFG      0x37
#define MPU6050_RA_INT_ENABLE       0x38
#define MPU6050_RA_DMP_INT_STATUS   0x39
#define MPU6050_RA_INT_STATUS       0x3A
#define MPU6050_RA_ACCEL_XOUT_H     0x3B
#define MPU6050_RA_ACCEL_XOUT_L     0x3C
#define MPU6050_RA_ACCEL_YOUT_H     0x3D
#define MPU6050_RA_ACCEL_YOUT_L     0x3E
#define MPU6050_RA_ACCEL_ZOUT_H     0x3F
#define MPU6050_RA_ACCEL_ZOUT_L     0x40
#define MPU6050_RA_TEMP_OUT_H       0x41
#define MPU6050_RA_TEMP_OUT_L       0x42
#define MPU6050_RA_GYRO_XOUT_H      0x43
#define MPU6050_RA_GYRO_XOUT_L      0x44
#define MPU6050_RA_GYRO_YOUT_H      0x45
#define MPU6050_RA_GYRO_YOUT_L      0x46
#define MPU6050_RA_GYRO_ZOUT_H      0x47
#define MPU6050_RA_GYRO_ZOUT_L      0x48
#define MPU6050_RA_EXT_SENS_DATA_00 0x49   // ... through 0x60 (24 bytes)
#define MPU6050_RA_MOT_DETECT_STATUS 0x61
#define MPU6050_RA_I2C_SLV0_DO      0x63
#define MPU6050_RA_I2C_SLV1_DO      0x64
#define MPU6050_RA_I2C_SLV2_DO      0x65
#define MPU6050_RA_I2C_SLV3_DO      0x66
#define MPU6050_RA_I2C_MST_DELAY_CTRL 0x67
#define MPU6050_RA_SIGNAL_PATH_RESET 0x68
#define MPU6050_RA_MOT_DETECT_CTRL  0x69
#define MPU6050_RA_USER_CTRL        0x6A
#define MPU6050_RA_PWR_MGMT_1       0x6B
#define MPU6050_RA_PWR_MGMT_2       0x6C
#define MPU6050_RA_BANK_SEL         0x6D
#define MPU6050_RA_MEM_START_ADDR   0x6E
#define MPU6050_RA_MEM_R_W          0x6F
#define MPU6050_RA_DMP_CFG_1        0x70
#define MPU6050_RA_DMP_CFG_2        0x71
#define MPU6050_RA_FIFO_COUNTH      0x72
#define MPU6050_RA_FIFO_COUNTL      0x73
#define MPU6050_RA_FIFO_R_W         0x74
#define MPU6050_RA_WHO_AM_I         0x75

// ---------------------------------------------------------------------------
// Register fields: bit position of the field's top bit, field length, values.

// CONFIG
#define MPU6050_CFG_EXT_SYNC_SET_BIT    5
#define MPU6050_CFG_EXT_SYNC_SET_LENGTH 3
#define MPU6050_CFG_DLPF_CFG_BIT        2
#define MPU6050_CFG_DLPF_CFG_LENGTH     3

#define MPU6050_DLPF_BW_256  0x00
#define MPU6050_DLPF_BW_188  0x01
#define MPU6050_DLPF_BW_98   0x02
#define MPU6050_DLPF_BW_42   0x03
#define MPU6050_DLPF_BW_20   0x04
#define MPU6050_DLPF_BW_10   0x05
#define MPU6050_DLPF_BW_5    0x06

// GYRO_CONFIG
#define MPU6050_GCONFIG_XG_ST_BIT     7
#define MPU6050_GCONFIG_YG_ST_BIT     6
#define MPU6050_GCONFIG_ZG_ST_BIT     5
#define MPU6050_GCONFIG_FS_SEL_BIT    4
#define MPU6050_GCONFIG_FS_SEL_LENGTH 2

#define MPU6050_GYRO_FS_250   0x00
#define MPU6050_GYRO_FS_500   0x01
#define MPU6050_GYRO_FS_1000  0x02
#define MPU6050_GYRO_FS_2000  0x03

// ACCEL_CONFIG (bits 2..0: the high-pass filter of the motion detectors)
#define MPU6050_ACONFIG_XA_ST_BIT        7
#define MPU6050_ACONFIG_YA_ST_BIT        6
#define MPU6050_ACONFIG_ZA_ST_BIT        5
#define MPU6050_ACONFIG_AFS_SEL_BIT      4
#define MPU6050_ACONFIG_AFS_SEL_LENGTH   2
#define MPU6050_ACONFIG_ACCEL_HPF_BIT    2
#define MPU6050_ACONFIG_ACCEL_HPF_LENGTH 3

#define MPU6050_ACCEL_FS_2   0x00
#define MPU6050_ACCEL_FS_4   0x01
#define MPU6050_ACCEL_FS_8   0x02
#define MPU6050_ACCEL_FS_16  0x03

#define MPU6050_DHPF_RESET  0x00
#define MPU6050_DHPF_5      0x01
#define MPU6050_DHPF_2P5    0x02
#define MPU6050_DHPF_1P25   0x03
#define MPU6050_DHPF_0P63   0x04
#define MPU6050_DHPF_HOLD   0x07

// FIFO_EN
#define MPU6050_TEMP_FIFO_EN_BIT   7
#define MPU6050_XG_FIFO_EN_BIT     6
#define MPU6050_YG_FIFO_EN_BIT     5
#define MPU6050_ZG_FIFO_EN_BIT     4
#define MPU6050_ACCEL_FIFO_EN_BIT  3
#define MPU6050_SLV2_FIFO_EN_BIT   2
#define MPU6050_SLV1_FIFO_EN_BIT   1
#define MPU6050_SLV0_FIFO_EN_BIT   0

// INT_PIN_CFG
#define MPU6050_INTCFG_INT_LEVEL_BIT       7
#define MPU6050_INTCFG_INT_OPEN_BIT        6
#define MPU6050_INTCFG_LATCH_INT_EN_BIT    5
#define MPU6050_INTCFG_INT_RD_CLEAR_BIT    4
#define MPU6050_INTCFG_FSYNC_INT_LEVEL_BIT 3
#define MPU6050_INTCFG_FSYNC_INT_EN_BIT    2
#define MPU6050_INTCFG_I2C_BYPASS_EN_BIT   1

// INT_ENABLE / INT_STATUS
#define MPU6050_INTERRUPT_MOT_BIT         6
#define MPU6050_INTERRUPT_FIFO_OFLOW_BIT  4
#define MPU6050_INTERRUPT_I2C_MST_INT_BIT 3
#define MPU6050_INTERRUPT_DMP_INT_BIT     1
#define MPU6050_INTERRUPT_DATA_RDY_BIT    0

// USER_CTRL
#define MPU6050_USERCTRL_DMP_EN_BIT         7
#define MPU6050_USERCTRL_FIFO_EN_BIT        6
#define MPU6050_USERCTRL_I2C_MST_EN_BIT     5
#define MPU6050_USERCTRL_I2C_IF_DIS_BIT     4
#define MPU6050_USERCTRL_DMP_RESET_BIT      3
#define MPU6050_USERCTRL_FIFO_RESET_BIT     2
#define MPU6050_USERCTRL_I2C_MST_RESET_BIT  1
#define MPU6050_USERCTRL_SIG_COND_RESET_BIT 0

// PWR_MGMT_1
#define MPU6050_PWR1_DEVICE_RESET_BIT 7
#define MPU6050_PWR1_SLEEP_BIT        6
#define MPU6050_PWR1_CYCLE_BIT        5
#define MPU6050_PWR1_TEMP_DIS_BIT     3
#define MPU6050_PWR1_CLKSEL_BIT       2
#define MPU6050_PWR1_CLKSEL_LENGTH    3

#define MPU6050_CLOCK_INTERNAL    0x00
#define MPU6050_CLOCK_PLL_XGYRO   0x01
#define MPU6050_CLOCK_PLL_YGYRO   0x02
#define MPU6050_CLOCK_PLL_ZGYRO   0x03
#define MPU6050_CLOCK_PLL_EXT32K  0x04
#define MPU6050_CLOCK_PLL_EXT19M  0x05
#define MPU6050_CLOCK_KEEP_RESET  0x07

// PWR_MGMT_2
#define MPU6050_PWR2_LP_WAKE_CTRL_BIT    7
#define MPU6050_PWR2_LP_WAKE_CTRL_LENGTH 2
#define MPU6050_PWR2_STBY_XA_BIT 5
#define MPU6050_PWR2_STBY_YA_BIT 4
#define MPU6050_PWR2_STBY_ZA_BIT 3
#define MPU6050_PWR2_STBY_XG_BIT 2
#define MPU6050_PWR2_STBY_YG_BIT 1
#define MPU6050_PWR2_STBY_ZG_BIT 0

// WHO_AM_I: bits 6..1 hold the upper six bits of the 7-bit address.
#define MPU6050_WHO_AM_I_BIT    6
#define MPU6050_WHO_AM_I_LENGTH 6

#ifdef __cplusplus
extern "C" {
#endif

// 14-byte scratch; MPU6050_getDeviceID reads the identity into buffer[0].
extern uint8_t buffer[14];

void MPU6050_Init(void);
uint8_t MPU6050_WriteReg(uint8_t reg_add, uint8_t reg_dat);
uint8_t MPU6050_getDeviceID(void);
// 0: the three counts were stored; 1: the sensor did not answer, nothing stored.
uint8_t MPU_Get_Gyroscope(int16_t *gx, int16_t *gy, int16_t *gz);
uint8_t MPU_Get_Accelerometer(int16_t *ax, int16_t *ay, int16_t *az);

#ifdef __cplusplus
}
#endif
