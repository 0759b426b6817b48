#include "console.h"

#include "board_pins.h"

namespace {

void enable_receive_interrupt(void) {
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

}  // namespace

extern "C" {

void console_init(console_rx_e rx) {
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

    if (rx == CONSOLE_RX_INTERRUPT) enable_receive_interrupt();
    USART_Cmd(BOARD_CONSOLE_USART, ENABLE);
}

void console_putc(uint8_t byte) {
    USART_SendData(BOARD_CONSOLE_USART, byte);
    while (USART_GetFlagStatus(BOARD_CONSOLE_USART, USART_FLAG_TXE) == RESET) {
    }
}

int fputc(int ch, FILE *f) {
    (void)f;
    console_putc(static_cast<uint8_t>(ch));
    return ch;
}

}  // extern "C"
