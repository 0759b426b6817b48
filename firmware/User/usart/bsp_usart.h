// Debug serial port: USART1, 115200 baud 8N1 on PA9 (TX) / PA10 (RX), the
// board's console (Board/board_pins.h). Standard output (printf) reaches it
// through fputc, which the console module (Board/console.cpp) defines.
#pragma once

#include <stdio.h>

#include "board_pins.h"

// The port is chosen at build time; only USART1 is wired on this board.
#define DEBUG_USART1 1
#define DEBUG_USART2 0
#define DEBUG_USART3 0
#define DEBUG_USART4 0
#define DEBUG_USART5 0

#if DEBUG_USART1
#define DEBUG_USARTx                 BOARD_CONSOLE_USART
#define DEBUG_USART_CLK              BOARD_CONSOLE_USART_CLK
#define DEBUG_USART_APBxClkCmd       RCC_APB2PeriphClockCmd
#define DEBUG_USART_BAUDRATE         BOARD_CONSOLE_BAUD

#define DEBUG_USART_GPIO_CLK         BOARD_CONSOLE_GPIO_CLK
#define DEBUG_USART_GPIO_APBxClkCmd  RCC_APB2PeriphClockCmd

#define DEBUG_USART_TX_GPIO_PORT     BOARD_CONSOLE_TX_PORT
#define DEBUG_USART_TX_GPIO_PIN      BOARD_CONSOLE_TX_PIN
#define DEBUG_USART_RX_GPIO_PORT     BOARD_CONSOLE_RX_PORT
#define DEBUG_USART_RX_GPIO_PIN      BOARD_CONSOLE_RX_PIN

#define DEBUG_USART_IRQ              BOARD_CONSOLE_IRQ
#define DEBUG_USART_IRQHandler       USART1_IRQHandler
#endif

#ifdef __cplusplus
extern "C" {
#endif

void USART_Config(void);
void DEBUG_USART_IRQHandler(void);

#ifdef __cplusplus
}
#endif
