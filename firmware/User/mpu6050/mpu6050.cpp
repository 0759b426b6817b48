#include "mpu6050.h"

extern "C" {

// placeholder: replaced when the sensor bus lands
void MPU6050_Init(void) {
}

// placeholder: replaced when the sensor bus lands (0xFF: what an empty bus reads)
uint8_t MPU6050_getDeviceID(void) {
    return 0xFF;
}

// placeholder: replaced when the sensor bus lands (1: the sensor did not answer)
uint8_t MPU_Get_Gyroscope(int16_t *gx, int16_t *gy, int16_t *gz) {
    (void)gx;
    (void)gy;
    (void)gz;
    return 1;
}

// placeholder: replaced when the sensor bus lands (1: the sensor did not answer)
uint8_t MPU_Get_Accelerometer(int16_t *ax, int16_t *ay, int16_t *az) {
    (void)ax;
    (void)ay;
    (void)az;
    return 1;
}

}  // extern "C"
