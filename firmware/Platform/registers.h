// Register map of the parts of the STM32F103 (high-density line) and of its
// Cortex-M3 core that the Kestrel firmware uses.
//
// Written from the STM32F10xxx reference manual (RM0008) and the ARMv7-M
// architecture reference / Cortex-M3 programming manual (PM0056).  Register
// and bit names follow those documents.  Every register is accessed as a
// 32-bit word: the manual allows word access to all of them, and it keeps
// the bus traffic uniform.
#pragma once

#include <stdint.h>

#define KESTREL_REG volatile uint32_t

// ---------------------------------------------------------------------------
// Memory map (RM0008 section 3.3)

#define FLASH_BASE        0x08000000u
#define SRAM_BASE         0x20000000u
#define PERIPH_BASE       0x40000000u
#define APB1PERIPH_BASE   PERIPH_BASE
#define APB2PERIPH_BASE   (PERIPH_BASE + 0x10000u)
#define AHBPERIPH_BASE    (PERIPH_BASE + 0x20000u)
#define FSMC_R_BASE       0xA0000000u

#define AFIO_BASE         (APB2PERIPH_BASE + 0x0000u)
#define GPIOA_BASE        (APB2PERIPH_BASE + 0x0800u)
#define GPIOB_BASE        (APB2PERIPH_BASE + 0x0C00u)
#define GPIOC_BASE        (APB2PERIPH_BASE + 0x1000u)
#define GPIOD_BASE        (APB2PERIPH_BASE + 0x1400u)
#define GPIOE_BASE        (APB2PERIPH_BASE + 0x1800u)
#define GPIOF_BASE        (APB2PERIPH_BASE + 0x1C00u)
#define GPIOG_BASE        (APB2PERIPH_BASE + 0x2000u)
#define SPI1_BASE         (APB2PERIPH_BASE + 0x3000u)
#define USART1_BASE       (APB2PERIPH_BASE + 0x3800u)
#define RCC_BASE          (AHBPERIPH_BASE + 0x1000u)
#define FLASH_R_BASE      (AHBPERIPH_BASE + 0x2000u)

// Cortex-M3 system control space
#define SCS_BASE          0xE000E000u
#define SysTick_BASE      (SCS_BASE + 0x0010u)
#define NVIC_BASE         (SCS_BASE + 0x0100u)
#define SCB_BASE          (SCS_BASE + 0x0D00u)

// ---------------------------------------------------------------------------
// Reset and clock control (RM0008 section 7.3)

typedef struct {
    KESTREL_REG CR;        // 0x00 clock control
    KESTREL_REG CFGR;      // 0x04 clock configuration
    KESTREL_REG CIR;       // 0x08 clock interrupt
    KESTREL_REG APB2RSTR;  // 0x0C
    KESTREL_REG APB1RSTR;  // 0x10
    KESTREL_REG AHBENR;    // 0x14
    KESTREL_REG APB2ENR;   // 0x18
    KESTREL_REG APB1ENR;   // 0x1C
    KESTREL_REG BDCR;      // 0x20
    KESTREL_REG CSR;       // 0x24
} RCC_TypeDef;

#define RCC ((RCC_TypeDef *)RCC_BASE)

#define RCC_CR_HSION          (1u << 0)
#define RCC_CR_HSIRDY         (1u << 1)
#define RCC_CR_HSEON          (1u << 16)
#define RCC_CR_HSERDY         (1u << 17)
#define RCC_CR_HSEBYP         (1u << 18)
#define RCC_CR_CSSON          (1u << 19)
#define RCC_CR_PLLON          (1u << 24)
#define RCC_CR_PLLRDY         (1u << 25)

#define RCC_CFGR_SW_Pos       0u
#define RCC_CFGR_SW           (3u << 0)
#define RCC_CFGR_SW_HSI       (0u << 0)
#define RCC_CFGR_SW_HSE       (1u << 0)
#define RCC_CFGR_SW_PLL       (2u << 0)
#define RCC_CFGR_SWS_Pos      2u
#define RCC_CFGR_SWS          (3u << 2)
#define RCC_CFGR_SWS_HSI      (0u << 2)
#define RCC_CFGR_SWS_HSE      (1u << 2)
#define RCC_CFGR_SWS_PLL      (2u << 2)
#define RCC_CFGR_HPRE_Pos     4u
#define RCC_CFGR_HPRE         (0xFu << 4)
#define RCC_CFGR_HPRE_DIV1    (0x0u << 4)
#define RCC_CFGR_PPRE1_Pos    8u
#define RCC_CFGR_PPRE1        (7u << 8)
#define RCC_CFGR_PPRE1_DIV1   (0u << 8)
#define RCC_CFGR_PPRE1_DIV2   (4u << 8)
#define RCC_CFGR_PPRE2_Pos    11u
#define RCC_CFGR_PPRE2        (7u << 11)
#define RCC_CFGR_PPRE2_DIV1   (0u << 11)
#define RCC_CFGR_PLLSRC       (1u << 16)   // 0: HSI / 2, 1: HSE (through PLLXTPRE)
#define RCC_CFGR_PLLXTPRE     (1u << 17)   // 1: HSE / 2 into the PLL
#define RCC_CFGR_PLLMUL_Pos   18u
#define RCC_CFGR_PLLMUL       (0xFu << 18)
#define RCC_CFGR_PLLMUL9      (0x7u << 18) // field value n means x(n + 2)

// ---------------------------------------------------------------------------
// Flash memory interface (RM0008 section 3.3.3)

typedef struct {
    KESTREL_REG ACR;       // 0x00 access control
    KESTREL_REG KEYR;      // 0x04
    KESTREL_REG OPTKEYR;   // 0x08
    KESTREL_REG SR;        // 0x0C
    KESTREL_REG CR;        // 0x10
    KESTREL_REG AR;        // 0x14
    KESTREL_REG RESERVED;  // 0x18
    KESTREL_REG OBR;       // 0x1C
    KESTREL_REG WRPR;      // 0x20
} FLASH_TypeDef;

#define FLASH ((FLASH_TypeDef *)FLASH_R_BASE)

#define FLASH_ACR_LATENCY     (7u << 0)
#define FLASH_ACR_LATENCY_2   (2u << 0)    // two wait states: 48 MHz < SYSCLK <= 72 MHz
#define FLASH_ACR_HLFCYA      (1u << 3)
#define FLASH_ACR_PRFTBE      (1u << 4)
#define FLASH_ACR_PRFTBS      (1u << 5)

// ---------------------------------------------------------------------------
// General-purpose and alternate-function I/O (RM0008 sections 9.2, 9.4)

typedef struct {
    KESTREL_REG CRL;       // 0x00 configuration, pins 0..7 (4 bits each: CNF[1:0] MODE[1:0])
    KESTREL_REG CRH;       // 0x04 configuration, pins 8..15
    KESTREL_REG IDR;       // 0x08 input data
    KESTREL_REG ODR;       // 0x0C output data
    KESTREL_REG BSRR;      // 0x10 bit set (15:0) / reset (31:16)
    KESTREL_REG BRR;       // 0x14 bit reset
    KESTREL_REG LCKR;      // 0x18 configuration lock
} GPIO_TypeDef;

#define GPIOA ((GPIO_TypeDef *)GPIOA_BASE)
#define GPIOB ((GPIO_TypeDef *)GPIOB_BASE)
#define GPIOC ((GPIO_TypeDef *)GPIOC_BASE)
#define GPIOD ((GPIO_TypeDef *)GPIOD_BASE)
#define GPIOE ((GPIO_TypeDef *)GPIOE_BASE)
#define GPIOF ((GPIO_TypeDef *)GPIOF_BASE)
#define GPIOG ((GPIO_TypeDef *)GPIOG_BASE)

typedef struct {
    KESTREL_REG EVCR;      // 0x00
    KESTREL_REG MAPR;      // 0x04
    KESTREL_REG EXTICR[4]; // 0x08..0x14
    KESTREL_REG RESERVED;  // 0x18
    KESTREL_REG MAPR2;     // 0x1C
} AFIO_TypeDef;

#define AFIO ((AFIO_TypeDef *)AFIO_BASE)

// ---------------------------------------------------------------------------
// USART (RM0008 section 27.6)

typedef struct {
    KESTREL_REG SR;        // 0x00 status
    KESTREL_REG DR;        // 0x04 data
    KESTREL_REG BRR;       // 0x08 baud rate (DIV_Mantissa[15:4], DIV_Fraction[3:0])
    KESTREL_REG CR1;       // 0x0C
    KESTREL_REG CR2;       // 0x10
    KESTREL_REG CR3;       // 0x14
    KESTREL_REG GTPR;      // 0x18
} USART_TypeDef;

#define USART1 ((USART_TypeDef *)USART1_BASE)

#define USART_SR_PE           (1u << 0)
#define USART_SR_FE           (1u << 1)
#define USART_SR_NE           (1u << 2)
#define USART_SR_ORE          (1u << 3)
#define USART_SR_IDLE         (1u << 4)
#define USART_SR_RXNE         (1u << 5)
#define USART_SR_TC           (1u << 6)
#define USART_SR_TXE          (1u << 7)
#define USART_SR_LBD          (1u << 8)
#define USART_SR_CTS          (1u << 9)

#define USART_CR1_SBK         (1u << 0)
#define USART_CR1_RWU         (1u << 1)
#define USART_CR1_RE          (1u << 2)
#define USART_CR1_TE          (1u << 3)
#define USART_CR1_IDLEIE      (1u << 4)
#define USART_CR1_RXNEIE      (1u << 5)
#define USART_CR1_TCIE        (1u << 6)
#define USART_CR1_TXEIE       (1u << 7)
#define USART_CR1_PEIE        (1u << 8)
#define USART_CR1_PS          (1u << 9)
#define USART_CR1_PCE         (1u << 10)
#define USART_CR1_WAKE        (1u << 11)
#define USART_CR1_M           (1u << 12)
#define USART_CR1_UE          (1u << 13)

#define USART_CR2_STOP        (3u << 12)

#define USART_CR3_RTSE        (1u << 8)
#define USART_CR3_CTSE        (1u << 9)

// ---------------------------------------------------------------------------
// SPI (RM0008 section 25.5)

typedef struct {
    KESTREL_REG CR1;       // 0x00
    KESTREL_REG CR2;       // 0x04
    KESTREL_REG SR;        // 0x08
    KESTREL_REG DR;        // 0x0C
    KESTREL_REG CRCPR;     // 0x10
    KESTREL_REG RXCRCR;    // 0x14
    KESTREL_REG TXCRCR;    // 0x18
    KESTREL_REG I2SCFGR;   // 0x1C
    KESTREL_REG I2SPR;     // 0x20
} SPI_TypeDef;

#define SPI1 ((SPI_TypeDef *)SPI1_BASE)

#define SPI_CR1_CPHA          (1u << 0)
#define SPI_CR1_CPOL          (1u << 1)
#define SPI_CR1_MSTR          (1u << 2)
#define SPI_CR1_BR            (7u << 3)
#define SPI_CR1_SPE           (1u << 6)
#define SPI_CR1_LSBFIRST      (1u << 7)
#define SPI_CR1_SSI           (1u << 8)
#define SPI_CR1_SSM           (1u << 9)
#define SPI_CR1_RXONLY        (1u << 10)
#define SPI_CR1_DFF           (1u << 11)
#define SPI_CR1_CRCNEXT       (1u << 12)
#define SPI_CR1_CRCEN         (1u << 13)
#define SPI_CR1_BIDIOE        (1u << 14)
#define SPI_CR1_BIDIMODE      (1u << 15)

#define SPI_I2SCFGR_I2SMOD    (1u << 11)

// ---------------------------------------------------------------------------
// Flexible static memory controller, bank 1 (RM0008 section 21.5.6)
//
// BCRx and BTRx are interleaved from 0xA0000000 (BCR1, BTR1, BCR2, ...);
// the write-timing registers BWTRx sit at 0xA0000104 + 8 * (x - 1).

typedef struct {
    KESTREL_REG BTCR[8];   // 0x00..0x1C: BCR1, BTR1, BCR2, BTR2, BCR3, BTR3, BCR4, BTR4
} FSMC_Bank1_TypeDef;

typedef struct {
    KESTREL_REG BWTR[7];   // 0x104..0x11C: BWTR1, -, BWTR2, -, BWTR3, -, BWTR4
} FSMC_Bank1E_TypeDef;

#define FSMC_Bank1  ((FSMC_Bank1_TypeDef *)FSMC_R_BASE)
#define FSMC_Bank1E ((FSMC_Bank1E_TypeDef *)(FSMC_R_BASE + 0x104u))

#define FSMC_BCR_MBKEN        (1u << 0)
#define FSMC_BCR_MUXEN        (1u << 1)
#define FSMC_BCR_MTYP         (3u << 2)
#define FSMC_BCR_MWID         (3u << 4)
#define FSMC_BCR_FACCEN       (1u << 6)
#define FSMC_BCR_BURSTEN      (1u << 8)
#define FSMC_BCR_WAITPOL      (1u << 9)
#define FSMC_BCR_WRAPMOD      (1u << 10)
#define FSMC_BCR_WAITCFG      (1u << 11)
#define FSMC_BCR_WREN         (1u << 12)
#define FSMC_BCR_WAITEN       (1u << 13)
#define FSMC_BCR_EXTMOD       (1u << 14)
#define FSMC_BCR_ASYNCWAIT    (1u << 15)
#define FSMC_BCR_CBURSTRW     (1u << 19)

#define FSMC_BTR_ADDSET_Pos   0u
#define FSMC_BTR_ADDHLD_Pos   4u
#define FSMC_BTR_DATAST_Pos   8u
#define FSMC_BTR_BUSTURN_Pos  16u
#define FSMC_BTR_CLKDIV_Pos   20u
#define FSMC_BTR_DATLAT_Pos   24u
#define FSMC_BTR_ACCMOD       (3u << 28)

// ---------------------------------------------------------------------------
// Cortex-M3 core peripherals (PM0056 chapter 4)

typedef struct {
    KESTREL_REG ISER[8];          // 0x000 interrupt set-enable
    uint32_t    RESERVED0[24];
    KESTREL_REG ICER[8];          // 0x080 interrupt clear-enable
    uint32_t    RESERVED1[24];
    KESTREL_REG ISPR[8];          // 0x100 interrupt set-pending
    uint32_t    RESERVED2[24];
    KESTREL_REG ICPR[8];          // 0x180 interrupt clear-pending
    uint32_t    RESERVED3[24];
    KESTREL_REG IABR[8];          // 0x200 interrupt active bit
    uint32_t    RESERVED4[56];
    KESTREL_REG IPR[60];          // 0x300 interrupt priority, four 8-bit fields per word
} NVIC_TypeDef;

#define NVIC ((NVIC_TypeDef *)NVIC_BASE)

typedef struct {
    KESTREL_REG CPUID;            // 0x00
    KESTREL_REG ICSR;             // 0x04 interrupt control and state
    KESTREL_REG VTOR;             // 0x08 vector table offset
    KESTREL_REG AIRCR;            // 0x0C application interrupt and reset control
    KESTREL_REG SCR;              // 0x10
    KESTREL_REG CCR;              // 0x14
    KESTREL_REG SHPR[3];          // 0x18 system handler priority 1..3
    KESTREL_REG SHCSR;            // 0x24
    KESTREL_REG CFSR;             // 0x28
    KESTREL_REG HFSR;             // 0x2C
    KESTREL_REG DFSR;             // 0x30
    KESTREL_REG MMFAR;            // 0x34
    KESTREL_REG BFAR;             // 0x38
    KESTREL_REG AFSR;             // 0x3C
} SCB_TypeDef;

#define SCB ((SCB_TypeDef *)SCB_BASE)

#define SCB_AIRCR_VECTKEY         (0x05FAu << 16)  // write key; reads back as 0xFA05
#define SCB_AIRCR_PRIGROUP        (7u << 8)

typedef struct {
    KESTREL_REG CTRL;             // 0x00 control and status
    KESTREL_REG LOAD;             // 0x04 reload value (24 bits)
    KESTREL_REG VAL;              // 0x08 current value
    KESTREL_REG CALIB;            // 0x0C calibration
} SysTick_TypeDef;

#define SysTick ((SysTick_TypeDef *)SysTick_BASE)

#define SysTick_CTRL_ENABLE_Msk     (1u << 0)
#define SysTick_CTRL_TICKINT_Msk    (1u << 1)
#define SysTick_CTRL_CLKSOURCE_Msk  (1u << 2)   // 1: core clock
#define SysTick_CTRL_COUNTFLAG_Msk  (1u << 16)  // set at each wrap, cleared by a read of CTRL
#define SysTick_LOAD_RELOAD_Msk     0x00FFFFFFu

// Priority bits implemented by the STM32F10x NVIC: the upper four of each byte.
#define NVIC_PRIO_BITS 4u

// Interrupt numbers (position in the vector table after the 16 core entries),
// STM32F103 high-density line, RM0008 table 63.
typedef enum {
    NonMaskableInt_IRQn   = -14,
    MemoryManagement_IRQn = -12,
    BusFault_IRQn         = -11,
    UsageFault_IRQn       = -10,
    SVCall_IRQn           = -5,
    DebugMonitor_IRQn     = -4,
    PendSV_IRQn           = -2,
    SysTick_IRQn          = -1,
    WWDG_IRQn             = 0,
    PVD_IRQn              = 1,
    TAMPER_IRQn           = 2,
    RTC_IRQn              = 3,
    FLASH_IRQn            = 4,
    RCC_IRQn              = 5,
    EXTI0_IRQn            = 6,
    EXTI1_IRQn            = 7,
    EXTI2_IRQn            = 8,
    EXTI3_IRQn            = 9,
    EXTI4_IRQn            = 10,
    DMA1_Channel1_IRQn    = 11,
    DMA1_Channel2_IRQn    = 12,
    DMA1_Channel3_IRQn    = 13,
    DMA1_Channel4_IRQn    = 14,
    DMA1_Channel5_IRQn    = 15,
    DMA1_Channel6_IRQn    = 16,
    DMA1_Channel7_IRQn    = 17,
    ADC1_2_IRQn           = 18,
    USB_HP_CAN1_TX_IRQn   = 19,
    USB_LP_CAN1_RX0_IRQn  = 20,
    CAN1_RX1_IRQn         = 21,
    CAN1_SCE_IRQn         = 22,
    EXTI9_5_IRQn          = 23,
    TIM1_BRK_IRQn         = 24,
    TIM1_UP_IRQn          = 25,
    TIM1_TRG_COM_IRQn     = 26,
    TIM1_CC_IRQn          = 27,
    TIM2_IRQn             = 28,
    TIM3_IRQn             = 29,
    TIM4_IRQn             = 30,
    I2C1_EV_IRQn          = 31,
    I2C1_ER_IRQn          = 32,
    I2C2_EV_IRQn          = 33,
    I2C2_ER_IRQn          = 34,
    SPI1_IRQn             = 35,
    SPI2_IRQn             = 36,
    USART1_IRQn           = 37,
    USART2_IRQn           = 38,
    USART3_IRQn           = 39,
    EXTI15_10_IRQn        = 40,
    RTCAlarm_IRQn         = 41,
    USBWakeUp_IRQn        = 42,
    TIM8_BRK_IRQn         = 43,
    TIM8_UP_IRQn          = 44,
    TIM8_TRG_COM_IRQn     = 45,
    TIM8_CC_IRQn          = 46,
    ADC3_IRQn             = 47,
    FSMC_IRQn             = 48,
    SDIO_IRQn             = 49,
    TIM5_IRQn             = 50,
    SPI3_IRQn             = 51,
    UART4_IRQn            = 52,
    UART5_IRQn            = 53,
    TIM6_IRQn             = 54,
    TIM7_IRQn             = 55,
    DMA2_Channel1_IRQn    = 56,
    DMA2_Channel2_IRQn    = 57,
    DMA2_Channel3_IRQn    = 58,
    DMA2_Channel4_5_IRQn  = 59
} IRQn_Type;

#define KESTREL_IRQ_COUNT 60
