// Software two-wire master on PB6 (SCL) / PB7 (SDA), both open-drain.
#pragma once

#include <stdint.h>

#include "platform.h"

#define MPU_GPIO_PORT_I2C  GPIOB
#define MPU_RCC_I2C_PORT   RCC_APB2Periph_GPIOB
#define MPU_I2C_SCL_PIN    GPIO_Pin_6
#define MPU_I2C_SDA_PIN    GPIO_Pin_7

#define MPU_I2C_SCL_1()    (MPU_GPIO_PORT_I2C->BSRR = MPU_I2C_SCL_PIN)
#define MPU_I2C_SCL_0()    (MPU_GPIO_PORT_I2C->BRR = MPU_I2C_SCL_PIN)
#define MPU_I2C_SDA_1()    (MPU_GPIO_PORT_I2C->BSRR = MPU_I2C_SDA_PIN)
#define MPU_I2C_SDA_0()    (MPU_GPIO_PORT_I2C->BRR = MPU_I2C_SDA_PIN)
#define MPU_I2C_SDA_READ() ((MPU_GPIO_PORT_I2C->IDR & MPU_I2C_SDA_PIN) != 0)

#define MPU_I2C_WR 0
#define MPU_I2C_RD 1

#ifdef __cplusplus
extern "C" {
#endif

void I2C_Config(void);

#ifdef __cplusplus
}
#endif
