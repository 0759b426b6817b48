#include "mpu6050.h"

#include "i2c.h"
#include "tickbase.h"

extern "C" {

uint8_t buffer[14];

uint8_t MPU6050_WriteReg(uint8_t reg_add, uint8_t reg_dat) {
    // Acknowledges are not looked at: a missing sensor goes unnoticed here.
    i2c_Start();
    i2c_SendByte(MPU6050_SLAVE_ADDRESS);
    i2c_WaitAck();
    i2c_SendByte(reg_add);
    i2c_WaitAck();
    i2c_SendByte(reg_dat);
    i2c_WaitAck();
    i2c_Stop();
    return 0;
}

void MPU6050_Init(void) {
    I2C_Config();
    MPU6050_WriteReg(MPU6050_RA_PWR_MGMT_1, 0x80);  // device reset
    Sys_ms(2);
    MPU6050_WriteReg(MPU6050_RA_PWR_MGMT_1, 0x00);  // awake, internal oscillator
    MPU6050_WriteReg(MPU6050_RA_SMPLRT_DIV, 0x07);
    MPU6050_WriteReg(MPU6050_RA_CONFIG, MPU6050_DLPF_BW_5);
    // +-2 g, motion-detector high-pass at 5 Hz
    MPU6050_WriteReg(MPU6050_RA_ACCEL_CONFIG,
                     (MPU6050_ACCEL_FS_2 << 3) | MPU6050_DHPF_5);
    MPU6050_WriteReg(MPU6050_RA_GYRO_CONFIG, MPU6050_GYRO_FS_2000 << 3);
}

uint8_t MPU6050_getDeviceID(void) {
    IICreadBytes(MPU6050_SLAVE_ADDRESS, MPU6050_RA_WHO_AM_I, 1, buffer);
    return buffer[0];
}

// Six sample registers, X/Y/Z high byte first, read in one transfer so the
// three axes belong to the same sample.
static uint8_t read_sample_block(uint8_t first_reg, int16_t *x, int16_t *y, int16_t *z) {
    uint8_t buf[6];
    uint8_t res = static_cast<uint8_t>(i2cRead(MPU6050_ADDRESS_AD0_LOW, first_reg, 6, buf));
    if (res == 0) {
        *x = static_cast<int16_t>((static_cast<uint16_t>(buf[0]) << 8) | buf[1]);
        *y = static_cast<int16_t>((static_cast<uint16_t>(buf[2]) << 8) | buf[3]);
        *z = static_cast<int16_t>((static_cast<uint16_t>(buf[4]) << 8) | buf[5]);
    }
    return res;
}

uint8_t MPU_Get_Gyroscope(int16_t *gx, int16_t *gy, int16_t *gz) {
    return read_sample_block(MPU6050_RA_GYRO_XOUT_H, gx, gy, gz);
}

uint8_t MPU_Get_Accelerometer(int16_t *ax, int16_t *ay, int16_t *az) {
    return read_sample_block(MPU6050_RA_ACCEL_XOUT_H, ax, ay, az);
}

}  // extern "C"
