#include "inv_mpu.h"

extern "C" {

// placeholder: replaced when the motion driver lands
uint8_t DMP_Init(void) {
    return 0;
}

// placeholder: replaced when the motion driver lands (1: no packet could be taken)
uint8_t Read_DMP(float *Pitch, float *Roll, float *Yaw) {
    (void)Pitch;
    (void)Roll;
    (void)Yaw;
    return 1;
}

}  // extern "C"
