#include "board_io.h"

#include "board_pins.h"
#include "console.h"

namespace {

// Lit when low (see board_pins.h).
constexpr uint16_t kRed = BOARD_LED_RED_PIN, kGreen = BOARD_LED_GREEN_PIN, kBlue = BOARD_LED_BLUE_PIN;

volatile uint32_t g_millis;

}  // namespace

extern "C" {

void SysTick_Handler(void) { g_millis = g_millis + 1; }

void loader_board_init(void) {
    RCC_APB2PeriphClockCmd(BOARD_LED_GPIO_CLK, ENABLE);

    // Output data high before the pins become outputs: no LED flashes.
    GPIO_SetBits(BOARD_LED_PORT, kRed | kGreen | kBlue);
    GPIO_InitTypeDef gpio;
    gpio.GPIO_Speed = GPIO_Speed_50MHz;
    gpio.GPIO_Mode = GPIO_Mode_Out_PP;
    gpio.GPIO_Pin = kRed | kGreen | kBlue;
    GPIO_Init(BOARD_LED_PORT, &gpio);

    // Polled: a YMODEM sender waits for each answer, so the loader is
    // always reading when bytes come.
    console_init(CONSOLE_RX_POLLED);

    SysTick_Config(SystemCoreClock / 1000);
}

void loader_show(loader_state_e state) {
    GPIO_SetBits(BOARD_LED_PORT, kRed | kGreen | kBlue);
    GPIO_ResetBits(BOARD_LED_PORT, state == LOADER_WORKING ? kBlue : state == LOADER_DONE ? kGreen : kRed);
}

uint32_t loader_millis(void) { return g_millis; }

void loader_wait_tick(void) {
    const uint32_t t = g_millis;
    while (g_millis == t) {
    }
}

int serial_getc(uint32_t timeout_ms) {
    const uint32_t start = g_millis;
    while (USART_GetFlagStatus(BOARD_CONSOLE_USART, USART_FLAG_RXNE) == RESET) {
        if (g_millis - start >= timeout_ms) return -1;
    }
    // SR (just read) then DR: takes the byte and clears an overrun with it;
    // a byte lost to an overrun shows as a damaged block, which is sent again.
    return static_cast<uint8_t>(USART_ReceiveData(BOARD_CONSOLE_USART));
}

void serial_purge(uint32_t quiet_ms) {
    while (serial_getc(quiet_ms) >= 0) {
    }
}

void serial_putc(uint8_t byte) { console_putc(byte); }

}  // extern "C"
