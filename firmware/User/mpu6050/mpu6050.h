// Plain MPU6050 register access over the software two-wire bus.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void MPU6050_Init(void);
uint8_t MPU6050_getDeviceID(void);
uint8_t MPU_Get_Gyroscope(int16_t *gx, int16_t *gy, int16_t *gz);
uint8_t MPU_Get_Accelerometer(int16_t *ax, int16_t *ay, int16_t *az);

#ifdef __cplusplus
}
#endif
