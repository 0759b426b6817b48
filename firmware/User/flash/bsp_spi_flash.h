// Serial NOR flash on SPI1 (mode 3, 18 MHz), chip select PA4 driven by
// software.  Read only: the firmware never writes, erases or identifies the
// part; it only reads the glyph image that was placed there beforehand.
#pragma once

#include <stdint.h>

#include "board_pins.h"

#define FLASH_SPIx                 BOARD_FLASH_SPI
#define FLASH_SPI_APBxClock_FUN    RCC_APB2PeriphClockCmd
#define FLASH_SPI_CLK              BOARD_FLASH_SPI_CLK

#define FLASH_SPI_CS_APBxClock_FUN RCC_APB2PeriphClockCmd
#define FLASH_SPI_CS_CLK           BOARD_FLASH_GPIO_CLK
#define FLASH_SPI_CS_PORT          BOARD_FLASH_PORT
#define FLASH_SPI_CS_PIN           BOARD_FLASH_CS_PIN

#define FLASH_SPI_SCK_CLK          BOARD_FLASH_GPIO_CLK
#define FLASH_SPI_SCK_PORT         BOARD_FLASH_PORT
#define FLASH_SPI_SCK_PIN          BOARD_FLASH_SCK_PIN

#define FLASH_SPI_MISO_CLK         BOARD_FLASH_GPIO_CLK
#define FLASH_SPI_MISO_PORT        BOARD_FLASH_PORT
#define FLASH_SPI_MISO_PIN         BOARD_FLASH_MISO_PIN

#define FLASH_SPI_MOSI_CLK         BOARD_FLASH_GPIO_CLK
#define FLASH_SPI_MOSI_PORT        BOARD_FLASH_PORT
#define FLASH_SPI_MOSI_PIN         BOARD_FLASH_MOSI_PIN

// Chip select, active low.
#define SPI_FLASH_CS_LOW()  GPIO_ResetBits(FLASH_SPI_CS_PORT, FLASH_SPI_CS_PIN)
#define SPI_FLASH_CS_HIGH() GPIO_SetBits(FLASH_SPI_CS_PORT, FLASH_SPI_CS_PIN)

// Read Data: instruction, then a 3-byte address, most significant first.
#define W25X_ReadData 0x03
// Sent while clocking data in.
#define Dummy_Byte    0xFF

// Poll budget of one wait on an SPI status flag.
#define SPIT_FLAG_TIMEOUT ((uint32_t)0x1000)

#ifdef __cplusplus
extern "C" {
#endif

void SPI_FLASH_Init(void);
uint8_t SPI_FLASH_SendByte(uint8_t byte);
void SPI_FLASH_BufferRead(uint8_t *pBuffer, uint32_t ReadAddr, uint16_t NumByteToRead);
uint16_t SPI_TIMEOUT_UserCallback(uint8_t errorCode);

#ifdef __cplusplus
}
#endif
