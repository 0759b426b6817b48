// The console: the board's serial port (see board_pins.h) set up for
// 115200 8N1, and the character hook of the C library's output. Every
// image uses it, so the port is set up and printf leaves the same way in
// each.
//
// The set-up and the byte output are inline: each image runs them in its
// own caller's frame, exactly the instructions a direct set-up would be, so
// moving them here changed no image's timing.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "board_pins.h"

#ifdef __cplusplus
extern "C" {
#endif

// How received bytes are taken: polled by the image (RXNE read in a loop),
// or by the console's interrupt, whose handler the image provides.
typedef enum { CONSOLE_RX_POLLED, CONSOLE_RX_INTERRUPT } console_rx_e;

// Clocks, pins, line settings, then (for CONSOLE_RX_INTERRUPT) priority
// grouping 2 and the channel at pre-emption 1, sub-priority 1 with RXNE's
// interrupt enabled; the port is switched on last.
static inline __attribute__((always_inline)) void console_init(console_rx_e rx) {
    RCC_APB2PeriphClockCmd(BOARD_CONSOLE_GPIO_CLK, ENABLE);
    RCC_APB2PeriphClockCmd(BOARD_CONSOLE_USART_CLK, ENABLE);

    GPIO_InitTypeDef gpio;
    gpio.GPIO_Pin = BOARD_CONSOLE_TX_PIN;
    gpio.GPIO_Mode = GPIO_Mode_AF_PP;
    gpio.GPIO_Speed = GPIO_Speed_50MHz;
    GPIO_Init(BOARD_CONSOLE_TX_PORT, &gpio);

    gpio.GPIO_Pin = BOARD_CONSOLE_RX_PIN;
    gpio.GPIO_Mode = GPIO_Mode_IN_FLOATING;
    GPIO_Init(BOARD_CONSOLE_RX_PORT, &gpio);

    USART_InitTypeDef usart;
    usart.USART_BaudRate = BOARD_CONSOLE_BAUD;
    usart.USART_WordLength = USART_WordLength_8b;
    usart.USART_StopBits = USART_StopBits_1;
    usart.USART_Parity = USART_Parity_No;
    usart.USART_HardwareFlowControl = USART_HardwareFlowControl_None;
    usart.USART_Mode = USART_Mode_Rx | USART_Mode_Tx;
    USART_Init(BOARD_CONSOLE_USART, &usart);

    if (rx == CONSOLE_RX_INTERRUPT) {
        // Two bits of pre-emption priority and two of sub-priority, for the
        // whole chip: nothing else sets the grouping.
        NVIC_PriorityGroupConfig(NVIC_PriorityGroup_2);

        NVIC_InitTypeDef nvic;
        nvic.NVIC_IRQChannel = BOARD_CONSOLE_IRQ;
        nvic.NVIC_IRQChannelPreemptionPriority = 1;
        nvic.NVIC_IRQChannelSubPriority = 1;
        nvic.NVIC_IRQChannelCmd = ENABLE;
        NVIC_Init(&nvic);

        USART_ITConfig(BOARD_CONSOLE_USART, USART_IT_RXNE, ENABLE);
    }
    USART_Cmd(BOARD_CONSOLE_USART, ENABLE);
}

// Sends one byte: writes the data register, then waits until the byte has
// moved to the shift register. No time-out, no buffering.
static inline __attribute__((always_inline)) void console_putc(uint8_t byte) {
    USART_SendData(BOARD_CONSOLE_USART, byte);
    while (USART_GetFlagStatus(BOARD_CONSOLE_USART, USART_FLAG_TXE) == RESET) {
    }
}

// fputc(int ch, FILE *f), declared by <stdio.h>, is defined in console.cpp:
// the C library's character hook (see Platform/syscalls.cpp), console_putc
// of the low eight bits.

#ifdef __cplusplus
}
#endif
