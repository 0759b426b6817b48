// Debug serial port: USART1, 115200 baud 8N1 on PA9 (TX) / PA10 (RX).
// Standard output (printf) is routed here through fputc.
#pragma once

#include <stdio.h>

#include "platform.h"

// The port is chosen at build time; only USART1 is wired on this board.
#define DEBUG_USART1 1
#define DEBUG_USART2 0
#define DEBUG_USART3 0
#define DEBUG_USART4 0
#define DEBUG_USART5 0

#if DEBUG_USART1
#define DEBUG_USARTx                 USART1
#define DEBUG_USART_CLK              RCC_APB2Periph_USART1
#define DEBUG_USART_APBxClkCmd       RCC_APB2PeriphClockCmd
#define DEBUG_USART_BAUDRATE         115200

#define DEBUG_USART_GPIO_CLK         RCC_APB2Periph_GPIOA
#define DEBUG_USART_GPIO_APBxClkCmd  RCC_APB2PeriphClockCmd

#define DEBUG_USART_TX_GPIO_PORT     GPIOA
#define DEBUG_USART_TX_GPIO_PIN      GPIO_Pin_9
#define DEBUG_USART_RX_GPIO_PORT     GPIOA
#define DEBUG_USART_RX_GPIO_PIN      GPIO_Pin_10

#define DEBUG_USART_IRQ              USART1_IRQn
#define DEBUG_USART_IRQHandler       USART1_IRQHandler
#endif

#ifdef __cplusplus
extern "C" {
#endif

void USART_Config(void);
void DEBUG_USART_IRQHandler(void);
// fputc(int ch, FILE *f) is declared by <stdio.h>; this module defines it.

#ifdef __cplusplus
}
#endif
