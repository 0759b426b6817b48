// USART: line set-up and polled data access.
#include "platform.h"

extern "C" {

void USART_Init(USART_TypeDef *USARTx, const USART_InitTypeDef *init) {
    USARTx->CR2 = (USARTx->CR2 & ~USART_CR2_STOP) | (init->USART_StopBits & USART_CR2_STOP);

    const uint32_t cr1_fields = USART_CR1_M | USART_CR1_PCE | USART_CR1_PS | USART_CR1_TE | USART_CR1_RE;
    USARTx->CR1 = (USARTx->CR1 & ~cr1_fields) |
                  ((init->USART_WordLength | init->USART_Parity | init->USART_Mode) & cr1_fields);

    const uint32_t cr3_fields = USART_CR3_RTSE | USART_CR3_CTSE;
    USARTx->CR3 = (USARTx->CR3 & ~cr3_fields) | (init->USART_HardwareFlowControl & cr3_fields);

    // USART1 sits on APB2, the others on APB1.  With oversampling by 16,
    // USARTDIV = f / (16 * baud); BRR holds it in 12.4 fixed point, which is
    // f / baud rounded to the nearest integer.  72 MHz / 115200 = 625 = 0x271
    // (mantissa 39, fraction 1): exactly 115200 baud.
    RCC_ClocksTypeDef clocks;
    RCC_GetClocksFreq(&clocks);
    const uint32_t pclk = USARTx == USART1 ? clocks.PCLK2_Frequency : clocks.PCLK1_Frequency;
    const uint32_t baud = init->USART_BaudRate;
    USARTx->BRR = (pclk + baud / 2u) / baud;
}

void USART_ITConfig(USART_TypeDef *USARTx, uint16_t USART_IT, FunctionalState NewState) {
    const uint32_t bit = 1u << (USART_IT & 0x1Fu);
    volatile uint32_t *reg;
    switch ((USART_IT >> 8) & 0x3u) {
    case 1:
        reg = &USARTx->CR1;
        break;
    case 2:
        reg = &USARTx->CR2;
        break;
    default:
        reg = &USARTx->CR3;
        break;
    }
    if (NewState != DISABLE) {
        *reg |= bit;
    } else {
        *reg &= ~bit;
    }
}

void USART_Cmd(USART_TypeDef *USARTx, FunctionalState NewState) {
    if (NewState != DISABLE) {
        USARTx->CR1 |= USART_CR1_UE;
    } else {
        USARTx->CR1 &= ~USART_CR1_UE;
    }
}

void USART_SendData(USART_TypeDef *USARTx, uint16_t Data) {
    USARTx->DR = Data & 0x1FFu;
}

uint16_t USART_ReceiveData(USART_TypeDef *USARTx) {
    return static_cast<uint16_t>(USARTx->DR & 0x1FFu);
}

FlagStatus USART_GetFlagStatus(USART_TypeDef *USARTx, uint16_t USART_FLAG) {
    return (USARTx->SR & USART_FLAG) != 0 ? SET : RESET;
}

}  // extern "C"
