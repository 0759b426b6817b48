// Software two-wire master on PB6 (SCL) / PB7 (SDA), both open-drain.
//
// Every start, stop, bit and acknowledge is produced by writing the pins
// through the port's BSRR / BRR and reading SDA through IDR, with a short
// counted busy-wait between edges.  There is one bus and one master; nothing
// uses it from an interrupt.
#pragma once

#include <stdint.h>

#include "board_pins.h"

#define MPU_GPIO_PORT_I2C  BOARD_SENSOR_BUS_PORT
#define MPU_RCC_I2C_PORT   BOARD_SENSOR_BUS_GPIO_CLK
#define MPU_I2C_SCL_PIN    BOARD_SENSOR_SCL_PIN
#define MPU_I2C_SDA_PIN    BOARD_SENSOR_SDA_PIN

// Open-drain: writing 1 releases the line (the bus pull-up takes it high),
// writing 0 pulls it low.
#define MPU_I2C_SCL_1()    (MPU_GPIO_PORT_I2C->BSRR = MPU_I2C_SCL_PIN)
#define MPU_I2C_SCL_0()    (MPU_GPIO_PORT_I2C->BRR = MPU_I2C_SCL_PIN)
#define MPU_I2C_SDA_1()    (MPU_GPIO_PORT_I2C->BSRR = MPU_I2C_SDA_PIN)
#define MPU_I2C_SDA_0()    (MPU_GPIO_PORT_I2C->BRR = MPU_I2C_SDA_PIN)
#define MPU_I2C_SDA_READ() ((MPU_GPIO_PORT_I2C->IDR & MPU_I2C_SDA_PIN) != 0)

// Direction bit of the address byte.
#define MPU_I2C_WR 0
#define MPU_I2C_RD 1

#ifdef __cplusplus
extern "C" {
#endif

void I2C_Config(void);

void i2c_Delay(void);
void i2c_Start(void);
void i2c_Stop(void);
void i2c_SendByte(uint8_t _ucByte);
uint8_t i2c_WaitAck(void);   // 0: acknowledged, 1: not
uint8_t i2c_ReadByte(uint8_t ack);
void i2c_Ack(void);
void i2c_NAck(void);

// Register transfers with the 7-bit device address.  0: done; non-zero: the
// device did not acknowledge its address, the register number, the read
// address after the repeated start, or a data byte of a write; the transfer
// ends there with a stop.
int i2cWrite(uint8_t addr, uint8_t reg, uint8_t len, const uint8_t *data);
int i2cRead(uint8_t addr, uint8_t reg, uint8_t len, uint8_t *buf);

// Register read with the 8-bit write address byte (0xD0 for the sensor).
// Ignores every acknowledge and returns `length`.
uint8_t IICreadBytes(uint8_t dev, uint8_t reg, uint8_t length, uint8_t *data);

#ifdef __cplusplus
}
#endif
