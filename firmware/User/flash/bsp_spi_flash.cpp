// SPI flash reader: SPI1 master, polled byte by byte, every wait bounded.
#include "bsp_spi_flash.h"

#include <stdio.h>

extern "C" {

// Poll budget of the wait in progress, reloaded before each wait.
static volatile uint32_t SPITimeout;

void SPI_FLASH_Init(void) {
    SPI_InitTypeDef SPI_InitStructure;
    GPIO_InitTypeDef GPIO_InitStructure;

    FLASH_SPI_APBxClock_FUN(FLASH_SPI_CLK, ENABLE);
    FLASH_SPI_CS_APBxClock_FUN(FLASH_SPI_CS_CLK, ENABLE);

    GPIO_InitStructure.GPIO_Speed = GPIO_Speed_50MHz;
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_Out_PP;
    GPIO_InitStructure.GPIO_Pin = FLASH_SPI_CS_PIN;
    GPIO_Init(FLASH_SPI_CS_PORT, &GPIO_InitStructure);

    // SCK, MISO, MOSI as alternate-function push-pull.  MISO is an input to
    // the master; the reference manual suggests a floating input for it, but
    // a pin in alternate-function output mode keeps its input path on
    // (RM0008 9.1.4), and the SPI master never drives MISO, so the flash's
    // data still reaches the receiver.
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_AF_PP;
    GPIO_InitStructure.GPIO_Pin = FLASH_SPI_SCK_PIN;
    GPIO_Init(FLASH_SPI_SCK_PORT, &GPIO_InitStructure);
    GPIO_InitStructure.GPIO_Pin = FLASH_SPI_MISO_PIN;
    GPIO_Init(FLASH_SPI_MISO_PORT, &GPIO_InitStructure);
    GPIO_InitStructure.GPIO_Pin = FLASH_SPI_MOSI_PIN;
    GPIO_Init(FLASH_SPI_MOSI_PORT, &GPIO_InitStructure);

    SPI_FLASH_CS_HIGH();  // deselected until the first read

    // Mode 3 (clock idles high, data taken on the second edge), 8 bits MSB
    // first, 72 MHz / 4 = 18 MHz, NSS by software.
    SPI_InitStructure.SPI_Direction = SPI_Direction_2Lines_FullDuplex;
    SPI_InitStructure.SPI_Mode = SPI_Mode_Master;
    SPI_InitStructure.SPI_DataSize = SPI_DataSize_8b;
    SPI_InitStructure.SPI_CPOL = SPI_CPOL_High;
    SPI_InitStructure.SPI_CPHA = SPI_CPHA_2Edge;
    SPI_InitStructure.SPI_NSS = SPI_NSS_Soft;
    SPI_InitStructure.SPI_BaudRatePrescaler = SPI_BaudRatePrescaler_4;
    SPI_InitStructure.SPI_FirstBit = SPI_FirstBit_MSB;
    SPI_InitStructure.SPI_CRCPolynomial = 7;  // CRC stays off
    SPI_Init(FLASH_SPIx, &SPI_InitStructure);
    SPI_Cmd(FLASH_SPIx, ENABLE);
}

// A wait that ran out: report it and stand in 0 for the byte.  Code 0: the
// transmit buffer never emptied (nothing was sent); code 1: no byte came
// back after sending.
uint16_t SPI_TIMEOUT_UserCallback(uint8_t errorCode) {
    printf("<<-FLASH-ERROR->> SPI 等待超时!errorCode = %d\n", errorCode);
    return 0;
}

// Full duplex: every byte sent clocks one byte in.  Each flag wait gives up
// on the poll that still finds the flag clear once the budget is spent
// (4096 + 1 polls), so a dead bus cannot hang the firmware.
uint8_t SPI_FLASH_SendByte(uint8_t byte) {
    SPITimeout = SPIT_FLAG_TIMEOUT;
    while (SPI_I2S_GetFlagStatus(FLASH_SPIx, SPI_I2S_FLAG_TXE) == RESET) {
        if ((SPITimeout--) == 0) {
            return static_cast<uint8_t>(SPI_TIMEOUT_UserCallback(0));
        }
    }

    SPI_I2S_SendData(FLASH_SPIx, byte);

    SPITimeout = SPIT_FLAG_TIMEOUT;
    while (SPI_I2S_GetFlagStatus(FLASH_SPIx, SPI_I2S_FLAG_RXNE) == RESET) {
        if ((SPITimeout--) == 0) {
            return static_cast<uint8_t>(SPI_TIMEOUT_UserCallback(1));
        }
    }

    return static_cast<uint8_t>(SPI_I2S_ReceiveData(FLASH_SPIx));
}

// One Read Data transaction inside a single chip-select period.  No status
// is read and nothing is passed back: a byte whose transfer timed out is
// stored as 0 and the read goes on.  A count of 0 still sends the
// instruction and the address.
void SPI_FLASH_BufferRead(uint8_t *pBuffer, uint32_t ReadAddr, uint16_t NumByteToRead) {
    SPI_FLASH_CS_LOW();

    SPI_FLASH_SendByte(W25X_ReadData);
    SPI_FLASH_SendByte(static_cast<uint8_t>((ReadAddr & 0xFF0000) >> 16));
    SPI_FLASH_SendByte(static_cast<uint8_t>((ReadAddr & 0xFF00) >> 8));
    SPI_FLASH_SendByte(static_cast<uint8_t>(ReadAddr & 0xFF));

    while (NumByteToRead--) {
        *pBuffer = SPI_FLASH_SendByte(Dummy_Byte);
        pBuffer++;
    }

    SPI_FLASH_CS_HIGH();
}

}  // extern "C"
