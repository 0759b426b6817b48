#include "bsp_usart.h"

// Interrupt channel of the port: priority grouping 2 (two bits pre-emption,
// two bits sub-priority, for the whole chip; set nowhere else), then the
// channel at pre-emption 1, sub-priority 1.
static void NVIC_Configuration(void) {
    NVIC_InitTypeDef NVIC_InitStructure;

    NVIC_PriorityGroupConfig(NVIC_PriorityGroup_2);

    NVIC_InitStructure.NVIC_IRQChannel = DEBUG_USART_IRQ;
    NVIC_InitStructure.NVIC_IRQChannelPreemptionPriority = 1;
    NVIC_InitStructure.NVIC_IRQChannelSubPriority = 1;
    NVIC_InitStructure.NVIC_IRQChannelCmd = ENABLE;
    NVIC_Init(&NVIC_InitStructure);
}

extern "C" {

void USART_Config(void) {
    GPIO_InitTypeDef GPIO_InitStructure;
    USART_InitTypeDef USART_InitStructure;

    DEBUG_USART_GPIO_APBxClkCmd(DEBUG_USART_GPIO_CLK, ENABLE);
    DEBUG_USART_APBxClkCmd(DEBUG_USART_CLK, ENABLE);

    GPIO_InitStructure.GPIO_Pin = DEBUG_USART_TX_GPIO_PIN;
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_AF_PP;
    GPIO_InitStructure.GPIO_Speed = GPIO_Speed_50MHz;
    GPIO_Init(DEBUG_USART_TX_GPIO_PORT, &GPIO_InitStructure);

    GPIO_InitStructure.GPIO_Pin = DEBUG_USART_RX_GPIO_PIN;
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_IN_FLOATING;
    GPIO_Init(DEBUG_USART_RX_GPIO_PORT, &GPIO_InitStructure);

    USART_InitStructure.USART_BaudRate = DEBUG_USART_BAUDRATE;
    USART_InitStructure.USART_WordLength = USART_WordLength_8b;
    USART_InitStructure.USART_StopBits = USART_StopBits_1;
    USART_InitStructure.USART_Parity = USART_Parity_No;
    USART_InitStructure.USART_HardwareFlowControl = USART_HardwareFlowControl_None;
    USART_InitStructure.USART_Mode = USART_Mode_Rx | USART_Mode_Tx;
    USART_Init(DEBUG_USARTx, &USART_InitStructure);

    NVIC_Configuration();

    USART_ITConfig(DEBUG_USARTx, USART_IT_RXNE, ENABLE);
    USART_Cmd(DEBUG_USARTx, ENABLE);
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

// Character hook of the C library's output (see Platform/syscalls.cpp):
// send the low eight bits, then wait until the data register has been moved
// to the shift register.  No time-out, no buffering.
int fputc(int ch, FILE *f) {
    (void)f;
    USART_SendData(DEBUG_USARTx, static_cast<uint8_t>(ch));
    while (USART_GetFlagStatus(DEBUG_USARTx, USART_FLAG_TXE) == RESET) {
    }
    return ch;
}

}  // extern "C"
