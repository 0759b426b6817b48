// The console: the board's serial port (see board_pins.h) set up for
// 115200 8N1, and the character hook of the C library's output. Every
// image links it, so printf leaves the same way in each.
#pragma once

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// How received bytes are taken: polled by the image (RXNE read in a loop),
// or by the console's interrupt, whose handler the image provides.
typedef enum { CONSOLE_RX_POLLED, CONSOLE_RX_INTERRUPT } console_rx_e;

// Clocks, pins, line settings, then (for CONSOLE_RX_INTERRUPT) priority
// grouping 2 and the channel at pre-emption 1, sub-priority 1 with RXNE's
// interrupt enabled; the port is switched on last.
void console_init(console_rx_e rx);

// Sends one byte: writes the data register, then waits until the byte has
// moved to the shift register. No time-out, no buffering.
void console_putc(uint8_t byte);

// fputc(int ch, FILE *f), declared by <stdio.h>, is defined here: the C
// library's character hook (see Platform/syscalls.cpp), console_putc of the
// low eight bits.

#ifdef __cplusplus
}
#endif
