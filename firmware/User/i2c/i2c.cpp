#include "i2c.h"

extern "C" {

void I2C_Config(void) {
    GPIO_InitTypeDef GPIO_InitStructure;

    RCC_APB2PeriphClockCmd(MPU_RCC_I2C_PORT, ENABLE);

    GPIO_InitStructure.GPIO_Pin = MPU_I2C_SCL_PIN | MPU_I2C_SDA_PIN;
    GPIO_InitStructure.GPIO_Speed = GPIO_Speed_50MHz;
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_Out_OD;
    GPIO_Init(MPU_GPIO_PORT_I2C, &GPIO_InitStructure);

    // Leave the bus idle, both lines released.
    i2c_Stop();
}

// About 70 core cycles at 72 MHz.  The counter is volatile so that the
// optimiser keeps the empty loop.
void i2c_Delay(void) {
    for (volatile uint8_t i = 0; i < 10; i++) {
    }
}

void i2c_Start(void) {
    MPU_I2C_SDA_1();
    MPU_I2C_SCL_1();
    i2c_Delay();
    MPU_I2C_SDA_0();  // SDA falls while SCL is high
    i2c_Delay();
    MPU_I2C_SCL_0();
    i2c_Delay();
}

void i2c_Stop(void) {
    MPU_I2C_SDA_0();
    MPU_I2C_SCL_1();
    i2c_Delay();
    MPU_I2C_SDA_1();  // SDA rises while SCL is high
}

void i2c_SendByte(uint8_t _ucByte) {
    for (uint8_t i = 0; i < 8; i++) {
        if (_ucByte & 0x80) {
            MPU_I2C_SDA_1();
        } else {
            MPU_I2C_SDA_0();
        }
        i2c_Delay();
        MPU_I2C_SCL_1();
        i2c_Delay();
        MPU_I2C_SCL_0();
        if (i == 7) {
            MPU_I2C_SDA_1();  // release SDA for the device's acknowledge
        }
        _ucByte <<= 1;
        i2c_Delay();
    }
}

uint8_t i2c_WaitAck(void) {
    uint8_t re;

    MPU_I2C_SDA_1();
    i2c_Delay();
    MPU_I2C_SCL_1();
    i2c_Delay();
    re = MPU_I2C_SDA_READ() ? 1 : 0;  // one sample decides, no time-out
    MPU_I2C_SCL_0();
    i2c_Delay();
    return re;
}

// SDA is already released when this starts (by i2c_WaitAck or i2c_Ack).
uint8_t i2c_ReadByte(uint8_t ack) {
    uint8_t value = 0;

    for (uint8_t i = 0; i < 8; i++) {
        value <<= 1;
        MPU_I2C_SCL_1();
        i2c_Delay();
        if (MPU_I2C_SDA_READ()) {
            value++;
        }
        MPU_I2C_SCL_0();
        i2c_Delay();
    }
    if (ack) {
        i2c_Ack();
    } else {
        i2c_NAck();
    }
    return value;
}

void i2c_Ack(void) {
    MPU_I2C_SDA_0();
    i2c_Delay();
    MPU_I2C_SCL_1();
    i2c_Delay();
    MPU_I2C_SCL_0();
    i2c_Delay();
    MPU_I2C_SDA_1();
}

void i2c_NAck(void) {
    MPU_I2C_SDA_1();
    i2c_Delay();
    MPU_I2C_SCL_1();
    i2c_Delay();
    MPU_I2C_SCL_0();
    i2c_Delay();
}

int i2cWrite(uint8_t addr, uint8_t reg, uint8_t len, const uint8_t *data) {
    i2c_Start();
    i2c_SendByte(static_cast<uint8_t>((addr << 1) | MPU_I2C_WR));
    if (i2c_WaitAck()) {
        i2c_Stop();
        return 1;
    }
    i2c_SendByte(reg);
    // A refused register number or data byte ends the transfer as failed:
    // the device took nothing after it.
    if (i2c_WaitAck()) {
        i2c_Stop();
        return 1;
    }
    for (uint8_t i = 0; i < len; i++) {
        i2c_SendByte(data[i]);
        if (i2c_WaitAck()) {
            i2c_Stop();
            return 1;
        }
    }
    i2c_Stop();
    return 0;
}

int i2cRead(uint8_t addr, uint8_t reg, uint8_t len, uint8_t *buf) {
    i2c_Start();
    i2c_SendByte(static_cast<uint8_t>((addr << 1) | MPU_I2C_WR));
    if (i2c_WaitAck()) {
        i2c_Stop();
        return 1;
    }
    i2c_SendByte(reg);
    // A refused register number would leave the device's register pointer
    // where it was, and the bytes read would come from the wrong register:
    // fail the transfer, as for a refused read address.
    if (i2c_WaitAck()) {
        i2c_Stop();
        return 1;
    }
    i2c_Start();  // repeated start
    i2c_SendByte(static_cast<uint8_t>((addr << 1) + MPU_I2C_RD));
    if (i2c_WaitAck()) {
        i2c_Stop();
        return 1;
    }
    while (len) {
        // The master acknowledges every byte but the last.
        *buf = i2c_ReadByte(len == 1 ? 0 : 1);
        buf++;
        len--;
    }
    i2c_Stop();
    return 0;
}

uint8_t IICreadBytes(uint8_t dev, uint8_t reg, uint8_t length, uint8_t *data) {
    uint8_t count = 0;

    i2c_Start();
    i2c_SendByte(dev);
    i2c_WaitAck();
    i2c_SendByte(reg);
    i2c_WaitAck();
    i2c_Start();  // repeated start
    i2c_SendByte(static_cast<uint8_t>(dev + 1));
    i2c_WaitAck();
    for (count = 0; count < length; count++) {
        data[count] = i2c_ReadByte(count != length - 1 ? 1 : 0);
    }
    i2c_Stop();
    return count;
}

}  // extern "C"
