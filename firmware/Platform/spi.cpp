// SPI: master set-up and polled data access.
#include "platform.h"

extern "C" {

void SPI_Init(SPI_TypeDef *SPIx, const SPI_InitTypeDef *init) {
    // Keep SPE and the CRC control bits; every other CR1 field comes from init.
    const uint32_t kept = SPI_CR1_SPE | SPI_CR1_CRCNEXT | SPI_CR1_CRCEN;
    SPIx->CR1 = (SPIx->CR1 & kept) |
                init->SPI_Direction | init->SPI_Mode | init->SPI_DataSize | init->SPI_CPOL |
                init->SPI_CPHA | init->SPI_NSS | init->SPI_BaudRatePrescaler | init->SPI_FirstBit;
    // SPI1 has no I2S mode on this part (I2SCFGR is reserved there), so the
    // peripheral is in SPI mode already and I2SCFGR is left alone.
    SPIx->CRCPR = init->SPI_CRCPolynomial;
}

void SPI_Cmd(SPI_TypeDef *SPIx, FunctionalState NewState) {
    if (NewState != DISABLE) {
        SPIx->CR1 |= SPI_CR1_SPE;
    } else {
        SPIx->CR1 &= ~SPI_CR1_SPE;
    }
}

void SPI_I2S_SendData(SPI_TypeDef *SPIx, uint16_t Data) {
    SPIx->DR = Data;
}

uint16_t SPI_I2S_ReceiveData(SPI_TypeDef *SPIx) {
    return static_cast<uint16_t>(SPIx->DR);
}

FlagStatus SPI_I2S_GetFlagStatus(SPI_TypeDef *SPIx, uint16_t SPI_I2S_FLAG) {
    return (SPIx->SR & SPI_I2S_FLAG) != 0 ? SET : RESET;
}

}  // extern "C"
