#include "board_io.h"

#include <stdio.h>

#include "platform.h"

namespace {

// LEDs on port B, lit when low: red PB5, green PB0, blue PB1.
constexpr uint16_t kRed = GPIO_Pin_5, kGreen = GPIO_Pin_0, kBlue = GPIO_Pin_1;

volatile uint32_t g_millis;

}  // namespace

extern "C" {

void SysTick_Handler(void) { g_millis = g_millis + 1; }

void loader_board_init(void) {
    RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOA | RCC_APB2Periph_GPIOB | RCC_APB2Periph_USART1, ENABLE);

    // Output data high before the pins become outputs: no LED flashes.
    GPIO_SetBits(GPIOB, kRed | kGreen | kBlue);
    GPIO_InitTypeDef gpio;
    gpio.GPIO_Speed = GPIO_Speed_50MHz;
    gpio.GPIO_Mode = GPIO_Mode_Out_PP;
    gpio.GPIO_Pin = kRed | kGreen | kBlue;
    GPIO_Init(GPIOB, &gpio);

    gpio.GPIO_Pin = GPIO_Pin_9;  // TX
    gpio.GPIO_Mode = GPIO_Mode_AF_PP;
    GPIO_Init(GPIOA, &gpio);
    gpio.GPIO_Pin = GPIO_Pin_10;  // RX
    gpio.GPIO_Mode = GPIO_Mode_IN_FLOATING;
    GPIO_Init(GPIOA, &gpio);

    USART_InitTypeDef usart;
    usart.USART_BaudRate = 115200;
    usart.USART_WordLength = USART_WordLength_8b;
    usart.USART_StopBits = USART_StopBits_1;
    usart.USART_Parity = USART_Parity_No;
    usart.USART_HardwareFlowControl = USART_HardwareFlowControl_None;
    usart.USART_Mode = USART_Mode_Rx | USART_Mode_Tx;
    USART_Init(USART1, &usart);

    USART_Cmd(USART1, ENABLE);

    SysTick_Config(SystemCoreClock / 1000);
}

void loader_show(loader_state_e state) {
    GPIO_SetBits(GPIOB, kRed | kGreen | kBlue);
    GPIO_ResetBits(GPIOB, state == LOADER_WORKING ? kBlue : state == LOADER_DONE ? kGreen : kRed);
}

uint32_t loader_millis(void) { return g_millis; }

void loader_wait_tick(void) {
    const uint32_t t = g_millis;
    while (g_millis == t) {
    }
}

int serial_getc(uint32_t timeout_ms) {
    const uint32_t start = g_millis;
    while (USART_GetFlagStatus(USART1, USART_FLAG_RXNE) == RESET) {
        if (g_millis - start >= timeout_ms) return -1;
    }
    // SR (just read) then DR: takes the byte and clears an overrun with it;
    // a byte lost to an overrun shows as a damaged block, which is sent again.
    return static_cast<uint8_t>(USART_ReceiveData(USART1));
}

void serial_purge(uint32_t quiet_ms) {
    while (serial_getc(quiet_ms) >= 0) {
    }
}

void serial_putc(uint8_t byte) {
    while (USART_GetFlagStatus(USART1, USART_FLAG_TXE) == RESET) {
    }
    USART_SendData(USART1, byte);
}

// printf's character hook (see Platform/syscalls.cpp).
int fputc(int ch, FILE *f) {
    (void)f;
    serial_putc(static_cast<uint8_t>(ch));
    return ch;
}

}  // extern "C"
