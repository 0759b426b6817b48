// Kestrel's own small device layer for the STM32F103: the peripheral
// operations the firmware uses, with the conventional operation names of the
// STM32F10x peripheral library, written from the reference manual's register
// descriptions (RM0008) and the Cortex-M3 programming manual (PM0056).
//
// Only what the firmware needs is here.  Constants are the register bit
// patterns they stand for, so an init structure's fields can be OR-ed
// straight into the registers.
#pragma once

#include <stdint.h>

#include "registers.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum { DISABLE = 0, ENABLE = !DISABLE } FunctionalState;
typedef enum { RESET = 0, SET = !RESET } FlagStatus, ITStatus;

// ---------------------------------------------------------------------------
// System clock (system_clock.cpp)

// Core clock in Hz after SystemInit.  It stays 72000000 even when the crystal
// did not start and the chip fell back to its internal 8 MHz oscillator: the
// firmware's timing constants assume 72 MHz and nothing reports the failure.
extern uint32_t SystemCoreClock;

void SystemInit(void);

// ---------------------------------------------------------------------------
// RCC (rcc.cpp)

#define RCC_AHBPeriph_DMA1     0x00000001u
#define RCC_AHBPeriph_DMA2     0x00000002u
#define RCC_AHBPeriph_SRAM     0x00000004u
#define RCC_AHBPeriph_FLITF    0x00000010u
#define RCC_AHBPeriph_CRC      0x00000040u
#define RCC_AHBPeriph_FSMC     0x00000100u
#define RCC_AHBPeriph_SDIO     0x00000400u

#define RCC_APB2Periph_AFIO    0x00000001u
#define RCC_APB2Periph_GPIOA   0x00000004u
#define RCC_APB2Periph_GPIOB   0x00000008u
#define RCC_APB2Periph_GPIOC   0x00000010u
#define RCC_APB2Periph_GPIOD   0x00000020u
#define RCC_APB2Periph_GPIOE   0x00000040u
#define RCC_APB2Periph_GPIOF   0x00000080u
#define RCC_APB2Periph_GPIOG   0x00000100u
#define RCC_APB2Periph_ADC1    0x00000200u
#define RCC_APB2Periph_ADC2    0x00000400u
#define RCC_APB2Periph_TIM1    0x00000800u
#define RCC_APB2Periph_SPI1    0x00001000u
#define RCC_APB2Periph_TIM8    0x00002000u
#define RCC_APB2Periph_USART1  0x00004000u
#define RCC_APB2Periph_ADC3    0x00008000u

typedef struct {
    uint32_t SYSCLK_Frequency;
    uint32_t HCLK_Frequency;
    uint32_t PCLK1_Frequency;
    uint32_t PCLK2_Frequency;
} RCC_ClocksTypeDef;

// Sets (ENABLE) or clears (DISABLE) the given bits of AHBENR / APB2ENR / APB1ENR.
void RCC_AHBPeriphClockCmd(uint32_t RCC_AHBPeriph, FunctionalState NewState);
void RCC_APB2PeriphClockCmd(uint32_t RCC_APB2Periph, FunctionalState NewState);
void RCC_APB1PeriphClockCmd(uint32_t RCC_APB1Periph, FunctionalState NewState);
// The bus clocks as the RCC registers currently set them (8 MHz HSI and HSE).
void RCC_GetClocksFreq(RCC_ClocksTypeDef *RCC_Clocks);

// ---------------------------------------------------------------------------
// GPIO (gpio.cpp)

#define GPIO_Pin_0    0x0001u
#define GPIO_Pin_1    0x0002u
#define GPIO_Pin_2    0x0004u
#define GPIO_Pin_3    0x0008u
#define GPIO_Pin_4    0x0010u
#define GPIO_Pin_5    0x0020u
#define GPIO_Pin_6    0x0040u
#define GPIO_Pin_7    0x0080u
#define GPIO_Pin_8    0x0100u
#define GPIO_Pin_9    0x0200u
#define GPIO_Pin_10   0x0400u
#define GPIO_Pin_11   0x0800u
#define GPIO_Pin_12   0x1000u
#define GPIO_Pin_13   0x2000u
#define GPIO_Pin_14   0x4000u
#define GPIO_Pin_15   0x8000u
#define GPIO_Pin_All  0xFFFFu

// Output speed: the MODE[1:0] field of an output pin.
typedef enum {
    GPIO_Speed_10MHz = 1,
    GPIO_Speed_2MHz  = 2,
    GPIO_Speed_50MHz = 3
} GPIOSpeed_TypeDef;

// Pin mode.  Bits 3:2 are the CNF[1:0] field of the pin; bit 4 marks an
// output (MODE then takes the speed); bits 5 and 6 mark an input with
// pull-down or pull-up, selected through the pin's ODR bit.
#define GPIO_MODE_OUTPUT_FLAG 0x10u
#define GPIO_MODE_PULLDOWN_FLAG 0x20u
#define GPIO_MODE_PULLUP_FLAG 0x40u
typedef enum {
    GPIO_Mode_AIN         = 0x00,  // analog
    GPIO_Mode_IN_FLOATING = 0x04,  // CNF 01
    GPIO_Mode_IPD         = 0x28,  // CNF 10, ODR bit 0
    GPIO_Mode_IPU         = 0x48,  // CNF 10, ODR bit 1
    GPIO_Mode_Out_PP      = 0x10,  // CNF 00
    GPIO_Mode_Out_OD      = 0x14,  // CNF 01
    GPIO_Mode_AF_PP       = 0x18,  // CNF 10
    GPIO_Mode_AF_OD       = 0x1C   // CNF 11
} GPIOMode_TypeDef;

typedef struct {
    uint16_t GPIO_Pin;              // mask of GPIO_Pin_x
    GPIOSpeed_TypeDef GPIO_Speed;   // used by output modes only
    GPIOMode_TypeDef GPIO_Mode;
} GPIO_InitTypeDef;

// Configures every pin of the mask (CRL/CRH 4-bit fields); the other pins keep
// their configuration.  Pull-up / pull-down inputs also set / clear the pin's
// ODR bit (through BSRR / BRR).
void GPIO_Init(GPIO_TypeDef *GPIOx, const GPIO_InitTypeDef *GPIO_InitStruct);
void GPIO_SetBits(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);    // BSRR = pins
void GPIO_ResetBits(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);  // BRR = pins
uint8_t GPIO_ReadInputDataBit(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);

// ---------------------------------------------------------------------------
// USART (usart.cpp)

#define USART_WordLength_8b  0x0000u   // CR1.M
#define USART_WordLength_9b  0x1000u
#define USART_StopBits_1     0x0000u   // CR2.STOP
#define USART_StopBits_0_5   0x1000u
#define USART_StopBits_2     0x2000u
#define USART_StopBits_1_5   0x3000u
#define USART_Parity_No      0x0000u   // CR1.PCE / CR1.PS
#define USART_Parity_Even    0x0400u
#define USART_Parity_Odd     0x0600u
#define USART_Mode_Rx        0x0004u   // CR1.RE
#define USART_Mode_Tx        0x0008u   // CR1.TE
#define USART_HardwareFlowControl_None     0x0000u  // CR3.RTSE / CR3.CTSE
#define USART_HardwareFlowControl_RTS      0x0100u
#define USART_HardwareFlowControl_CTS      0x0200u
#define USART_HardwareFlowControl_RTS_CTS  0x0300u

typedef struct {
    uint32_t USART_BaudRate;
    uint16_t USART_WordLength;
    uint16_t USART_StopBits;
    uint16_t USART_Parity;
    uint16_t USART_Mode;
    uint16_t USART_HardwareFlowControl;
} USART_InitTypeDef;

// Status flags: the SR bits.
#define USART_FLAG_PE    USART_SR_PE
#define USART_FLAG_FE    USART_SR_FE
#define USART_FLAG_NE    USART_SR_NE
#define USART_FLAG_ORE   USART_SR_ORE
#define USART_FLAG_IDLE  USART_SR_IDLE
#define USART_FLAG_RXNE  USART_SR_RXNE
#define USART_FLAG_TC    USART_SR_TC
#define USART_FLAG_TXE   USART_SR_TXE
#define USART_FLAG_LBD   USART_SR_LBD
#define USART_FLAG_CTS   USART_SR_CTS

// Interrupt sources: control register number (1..3) in bits 11:8, the enable
// bit's position in that register in bits 4:0.
#define USART_IT_PE    0x0108u
#define USART_IT_TXE   0x0107u
#define USART_IT_TC    0x0106u
#define USART_IT_RXNE  0x0105u
#define USART_IT_IDLE  0x0104u
#define USART_IT_LBD   0x0206u
#define USART_IT_CTS   0x030Au
#define USART_IT_ERR   0x0300u

// Line settings and baud divider (from PCLK2 for USART1, PCLK1 otherwise,
// oversampling by 16, rounded to the nearest 1/16).
void USART_Init(USART_TypeDef *USARTx, const USART_InitTypeDef *USART_InitStruct);
void USART_ITConfig(USART_TypeDef *USARTx, uint16_t USART_IT, FunctionalState NewState);
void USART_Cmd(USART_TypeDef *USARTx, FunctionalState NewState);                 // CR1.UE
void USART_SendData(USART_TypeDef *USARTx, uint16_t Data);                       // DR = 9 bits
uint16_t USART_ReceiveData(USART_TypeDef *USARTx);                               // DR, 9 bits
FlagStatus USART_GetFlagStatus(USART_TypeDef *USARTx, uint16_t USART_FLAG);      // SR & flag

// ---------------------------------------------------------------------------
// SPI (spi.cpp)

#define SPI_Direction_2Lines_FullDuplex 0x0000u  // CR1 BIDIMODE/BIDIOE/RXONLY
#define SPI_Direction_2Lines_RxOnly     0x0400u
#define SPI_Direction_1Line_Rx          0x8000u
#define SPI_Direction_1Line_Tx          0xC000u
#define SPI_Mode_Master                 0x0104u  // MSTR | SSI
#define SPI_Mode_Slave                  0x0000u
#define SPI_DataSize_16b                0x0800u  // DFF
#define SPI_DataSize_8b                 0x0000u
#define SPI_CPOL_Low                    0x0000u
#define SPI_CPOL_High                   0x0002u
#define SPI_CPHA_1Edge                  0x0000u
#define SPI_CPHA_2Edge                  0x0001u
#define SPI_NSS_Soft                    0x0200u  // SSM
#define SPI_NSS_Hard                    0x0000u
#define SPI_BaudRatePrescaler_2         0x0000u  // BR[2:0]
#define SPI_BaudRatePrescaler_4         0x0008u
#define SPI_BaudRatePrescaler_8         0x0010u
#define SPI_BaudRatePrescaler_16        0x0018u
#define SPI_BaudRatePrescaler_32        0x0020u
#define SPI_BaudRatePrescaler_64        0x0028u
#define SPI_BaudRatePrescaler_128       0x0030u
#define SPI_BaudRatePrescaler_256       0x0038u
#define SPI_FirstBit_MSB                0x0000u
#define SPI_FirstBit_LSB                0x0080u

#define SPI_I2S_FLAG_RXNE  0x0001u
#define SPI_I2S_FLAG_TXE   0x0002u
#define SPI_FLAG_CRCERR    0x0010u
#define SPI_FLAG_MODF      0x0020u
#define SPI_I2S_FLAG_OVR   0x0040u
#define SPI_I2S_FLAG_BSY   0x0080u

typedef struct {
    uint16_t SPI_Direction;
    uint16_t SPI_Mode;
    uint16_t SPI_DataSize;
    uint16_t SPI_CPOL;
    uint16_t SPI_CPHA;
    uint16_t SPI_NSS;
    uint16_t SPI_BaudRatePrescaler;
    uint16_t SPI_FirstBit;
    uint16_t SPI_CRCPolynomial;
} SPI_InitTypeDef;

// Writes CR1 (keeping SPE and the CRC bits), selects SPI (not I2S) mode and
// sets the CRC polynomial.  The peripheral stays as enabled / disabled as it was.
void SPI_Init(SPI_TypeDef *SPIx, const SPI_InitTypeDef *SPI_InitStruct);
void SPI_Cmd(SPI_TypeDef *SPIx, FunctionalState NewState);                       // CR1.SPE
void SPI_I2S_SendData(SPI_TypeDef *SPIx, uint16_t Data);                         // DR = data
uint16_t SPI_I2S_ReceiveData(SPI_TypeDef *SPIx);                                 // DR
FlagStatus SPI_I2S_GetFlagStatus(SPI_TypeDef *SPIx, uint16_t SPI_I2S_FLAG);      // SR & flag

// ---------------------------------------------------------------------------
// FSMC NOR/SRAM bank 1 (fsmc.cpp)

// Sub-bank: index of its BCR in FSMC_Bank1->BTCR.
#define FSMC_Bank1_NORSRAM1 0x00000000u
#define FSMC_Bank1_NORSRAM2 0x00000002u
#define FSMC_Bank1_NORSRAM3 0x00000004u
#define FSMC_Bank1_NORSRAM4 0x00000006u

#define FSMC_DataAddressMux_Disable          0x00000000u
#define FSMC_DataAddressMux_Enable           0x00000002u
#define FSMC_MemoryType_SRAM                 0x00000000u
#define FSMC_MemoryType_PSRAM                0x00000004u
#define FSMC_MemoryType_NOR                  0x00000008u
#define FSMC_MemoryDataWidth_8b              0x00000000u
#define FSMC_MemoryDataWidth_16b             0x00000010u
#define FSMC_BurstAccessMode_Disable         0x00000000u
#define FSMC_BurstAccessMode_Enable          0x00000100u
#define FSMC_AsynchronousWait_Disable        0x00000000u
#define FSMC_AsynchronousWait_Enable         0x00008000u
#define FSMC_WaitSignalPolarity_Low          0x00000000u
#define FSMC_WaitSignalPolarity_High         0x00000200u
#define FSMC_WrapMode_Disable                0x00000000u
#define FSMC_WrapMode_Enable                 0x00000400u
#define FSMC_WaitSignalActive_BeforeWaitState 0x00000000u
#define FSMC_WaitSignalActive_DuringWaitState 0x00000800u
#define FSMC_WriteOperation_Disable          0x00000000u
#define FSMC_WriteOperation_Enable           0x00001000u
#define FSMC_WaitSignal_Disable              0x00000000u
#define FSMC_WaitSignal_Enable               0x00002000u
#define FSMC_ExtendedMode_Disable            0x00000000u
#define FSMC_ExtendedMode_Enable             0x00004000u
#define FSMC_WriteBurst_Disable              0x00000000u
#define FSMC_WriteBurst_Enable               0x00080000u
#define FSMC_AccessMode_A                    0x00000000u
#define FSMC_AccessMode_B                    0x10000000u
#define FSMC_AccessMode_C                    0x20000000u
#define FSMC_AccessMode_D                    0x30000000u

typedef struct {
    uint32_t FSMC_AddressSetupTime;      // ADDSET, HCLK cycles 0..15
    uint32_t FSMC_AddressHoldTime;       // ADDHLD, 1..15
    uint32_t FSMC_DataSetupTime;         // DATAST, 1..255
    uint32_t FSMC_BusTurnAroundDuration; // BUSTURN, 0..15
    uint32_t FSMC_CLKDivision;           // CLKDIV, 1..15 (synchronous only)
    uint32_t FSMC_DataLatency;           // DATLAT, 0..15 (synchronous only)
    uint32_t FSMC_AccessMode;            // FSMC_AccessMode_x (extended mode only)
} FSMC_NORSRAMTimingInitTypeDef;

typedef struct {
    uint32_t FSMC_Bank;
    uint32_t FSMC_DataAddressMux;
    uint32_t FSMC_MemoryType;
    uint32_t FSMC_MemoryDataWidth;
    uint32_t FSMC_BurstAccessMode;
    uint32_t FSMC_AsynchronousWait;
    uint32_t FSMC_WaitSignalPolarity;
    uint32_t FSMC_WrapMode;
    uint32_t FSMC_WaitSignalActive;
    uint32_t FSMC_WriteOperation;
    uint32_t FSMC_WaitSignal;
    uint32_t FSMC_ExtendedMode;
    uint32_t FSMC_WriteBurst;
    FSMC_NORSRAMTimingInitTypeDef *FSMC_ReadWriteTimingStruct;
    FSMC_NORSRAMTimingInitTypeDef *FSMC_WriteTimingStruct;
} FSMC_NORSRAMInitTypeDef;

// Writes the sub-bank's BCR (bank left disabled), BTR and BWTR.
void FSMC_NORSRAMInit(const FSMC_NORSRAMInitTypeDef *FSMC_NORSRAMInitStruct);
void FSMC_NORSRAMCmd(uint32_t FSMC_Bank, FunctionalState NewState);  // BCR.MBKEN

// ---------------------------------------------------------------------------
// NVIC and SysTick (nvic.cpp)

// AIRCR.PRIGROUP values: the split of the four implemented priority bits
// into pre-emption (group) and sub-priority bits.
#define NVIC_PriorityGroup_0 0x700u  // 0 pre-emption bits, 4 sub-priority bits
#define NVIC_PriorityGroup_1 0x600u  // 1 / 3
#define NVIC_PriorityGroup_2 0x500u  // 2 / 2
#define NVIC_PriorityGroup_3 0x400u  // 3 / 1
#define NVIC_PriorityGroup_4 0x300u  // 4 / 0

typedef struct {
    uint8_t NVIC_IRQChannel;                    // IRQn_Type value 0..59
    uint8_t NVIC_IRQChannelPreemptionPriority;
    uint8_t NVIC_IRQChannelSubPriority;
    FunctionalState NVIC_IRQChannelCmd;
} NVIC_InitTypeDef;

void NVIC_PriorityGroupConfig(uint32_t NVIC_PriorityGroup);
// ENABLE: sets the channel's priority byte from the pre-emption and
// sub-priority under the current grouping, then enables it (ISER).
// DISABLE: disables the channel (ICER), priority untouched.
void NVIC_Init(const NVIC_InitTypeDef *NVIC_InitStruct);

// count > 0xFFFFFF: returns 1 and changes nothing.  Otherwise LOAD = count - 1,
// SysTick exception priority 0xF0 (the lowest), VAL = 0, CTRL = core clock |
// tick interrupt | enable; returns 0.
uint32_t SysTick_Config(uint32_t ticks);

#ifdef __cplusplus
}
#endif
