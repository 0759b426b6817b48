#include "bsp_usart.h"

#include "console.h"

extern "C" {

// 115200 8N1 with the receive interrupt (the console module's set-up); the
// handler below takes what arrives.
void USART_Config(void) {
    console_init(CONSOLE_RX_INTERRUPT);
}

// Nothing in the firmware reads the serial port, yet the receiver and its
// RXNE interrupt are switched on.  Without a handler a received byte would
// enter the default handler and stop the firmware; with a handler that did
// not clear RXNE the interrupt would stay pending and starve the main loop.
// So: read SR, then DR.  The DR read clears RXNE, and the SR-then-DR sequence
// also clears an overrun (ORE), which keeps the RXNE interrupt asserted on
// its own.  The byte is dropped.
void DEBUG_USART_IRQHandler(void) {
    (void)DEBUG_USARTx->SR;
    (void)USART_ReceiveData(DEBUG_USARTx);
}

}  // extern "C"
