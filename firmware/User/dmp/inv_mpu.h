// Motion driver and, at its end, the orientation service used by main.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint8_t DMP_Init(void);
uint8_t Read_DMP(float *Pitch, float *Roll, float *Yaw);

#ifdef __cplusplus
}
#endif
