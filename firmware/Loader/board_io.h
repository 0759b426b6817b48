// The loader's view of the board: the status LEDs, a millisecond tick, and
// the console (Board/console.h: USART1, 115200 8N1 on PA9/PA10), polled. Polling is enough: a YMODEM
// sender waits for each block's acknowledgement, so nothing arrives while
// the loader erases or programs the flash.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// What the LEDs show: blue while working, green when the image is in the
// flash and verified, red when the load failed. One LED is lit at a time.
typedef enum { LOADER_WORKING, LOADER_DONE, LOADER_FAILED } loader_state_e;

void loader_board_init(void);
void loader_show(loader_state_e state);

// Milliseconds since loader_board_init (SysTick, 1 kHz).
uint32_t loader_millis(void);
// Waits for the next tick (at most 1 ms).
void loader_wait_tick(void);

// The next received byte, or -1 when none arrived within `timeout_ms`.
int serial_getc(uint32_t timeout_ms);
// Drops everything received until the line has been quiet for `quiet_ms`.
void serial_purge(uint32_t quiet_ms);
// console_putc: the byte is in the transmitter when this returns.
void serial_putc(uint8_t byte);
void SysTick_Handler(void);

#ifdef __cplusplus
}
#endif
