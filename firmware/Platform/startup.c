/*
 * Reset handler and vector table of the STM32F103 high-density line
 * (Cortex-M3 core exceptions, then the 60 peripheral interrupts of
 * RM0008 table 63).
 *
 * Written in C rather than C++: it calls main(), which C++ forbids.
 */
#include <stdint.h>

/* Linker script symbols. */
extern uint32_t __stack_top[];
extern uint32_t _sidata[];            /* load address of .data in flash */
extern uint32_t _sdata[], _edata[];   /* .data in RAM */
extern uint32_t _sbss[], _ebss[];
extern void (*__preinit_array_start[])(void);
extern void (*__preinit_array_end[])(void);
extern void (*__init_array_start[])(void);
extern void (*__init_array_end[])(void);

extern void SystemInit(void);
extern void platform_stdio_init(void);
extern int main(void);

void Reset_Handler(void);
void Default_Handler(void);
void main_exit(int result) __attribute__((noreturn, noinline, used));

/*
 * Every handler the firmware does not supply falls back to Default_Handler.
 * The core exception handlers are supplied by the application
 * (stm32f10x_it); the weak aliases only keep the image linkable without it.
 */
#define KESTREL_WEAK_HANDLER(name) void name(void) __attribute__((weak, alias("Default_Handler")))

KESTREL_WEAK_HANDLER(NMI_Handler);
KESTREL_WEAK_HANDLER(HardFault_Handler);
KESTREL_WEAK_HANDLER(MemManage_Handler);
KESTREL_WEAK_HANDLER(BusFault_Handler);
KESTREL_WEAK_HANDLER(UsageFault_Handler);
KESTREL_WEAK_HANDLER(SVC_Handler);
KESTREL_WEAK_HANDLER(DebugMon_Handler);
KESTREL_WEAK_HANDLER(PendSV_Handler);
KESTREL_WEAK_HANDLER(SysTick_Handler);

KESTREL_WEAK_HANDLER(WWDG_IRQHandler);
KESTREL_WEAK_HANDLER(PVD_IRQHandler);
KESTREL_WEAK_HANDLER(TAMPER_IRQHandler);
KESTREL_WEAK_HANDLER(RTC_IRQHandler);
KESTREL_WEAK_HANDLER(FLASH_IRQHandler);
KESTREL_WEAK_HANDLER(RCC_IRQHandler);
KESTREL_WEAK_HANDLER(EXTI0_IRQHandler);
KESTREL_WEAK_HANDLER(EXTI1_IRQHandler);
KESTREL_WEAK_HANDLER(EXTI2_IRQHandler);
KESTREL_WEAK_HANDLER(EXTI3_IRQHandler);
KESTREL_WEAK_HANDLER(EXTI4_IRQHandler);
KESTREL_WEAK_HANDLER(DMA1_Channel1_IRQHandler);
KESTREL_WEAK_HANDLER(DMA1_Channel2_IRQHandler);
KESTREL_WEAK_HANDLER(DMA1_Channel3_IRQHandler);
KESTREL_WEAK_HANDLER(DMA1_Channel4_IRQHandler);
KESTREL_WEAK_HANDLER(DMA1_Channel5_IRQHandler);
KESTREL_WEAK_HANDLER(DMA1_Channel6_IRQHandler);
KESTREL_WEAK_HANDLER(DMA1_Channel7_IRQHandler);
KESTREL_WEAK_HANDLER(ADC1_2_IRQHandler);
KESTREL_WEAK_HANDLER(USB_HP_CAN1_TX_IRQHandler);
KESTREL_WEAK_HANDLER(USB_LP_CAN1_RX0_IRQHandler);
KESTREL_WEAK_HANDLER(CAN1_RX1_IRQHandler);
KESTREL_WEAK_HANDLER(CAN1_SCE_IRQHandler);
KESTREL_WEAK_HANDLER(EXTI9_5_IRQHandler);
KESTREL_WEAK_HANDLER(TIM1_BRK_IRQHandler);
KESTREL_WEAK_HANDLER(TIM1_UP_IRQHandler);
KESTREL_WEAK_HANDLER(TIM1_TRG_COM_IRQHandler);
KESTREL_WEAK_HANDLER(TIM1_CC_IRQHandler);
KESTREL_WEAK_HANDLER(TIM2_IRQHandler);
KESTREL_WEAK_HANDLER(TIM3_IRQHandler);
KESTREL_WEAK_HANDLER(TIM4_IRQHandler);
KESTREL_WEAK_HANDLER(I2C1_EV_IRQHandler);
KESTREL_WEAK_HANDLER(I2C1_ER_IRQHandler);
KESTREL_WEAK_HANDLER(I2C2_EV_IRQHandler);
KESTREL_WEAK_HANDLER(I2C2_ER_IRQHandler);
KESTREL_WEAK_HANDLER(SPI1_IRQHandler);
KESTREL_WEAK_HANDLER(SPI2_IRQHandler);
KESTREL_WEAK_HANDLER(USART1_IRQHandler);
KESTREL_WEAK_HANDLER(USART2_IRQHandler);
KESTREL_WEAK_HANDLER(USART3_IRQHandler);
KESTREL_WEAK_HANDLER(EXTI15_10_IRQHandler);
KESTREL_WEAK_HANDLER(RTCAlarm_IRQHandler);
KESTREL_WEAK_HANDLER(USBWakeUp_IRQHandler);
KESTREL_WEAK_HANDLER(TIM8_BRK_IRQHandler);
KESTREL_WEAK_HANDLER(TIM8_UP_IRQHandler);
KESTREL_WEAK_HANDLER(TIM8_TRG_COM_IRQHandler);
KESTREL_WEAK_HANDLER(TIM8_CC_IRQHandler);
KESTREL_WEAK_HANDLER(ADC3_IRQHandler);
KESTREL_WEAK_HANDLER(FSMC_IRQHandler);
KESTREL_WEAK_HANDLER(SDIO_IRQHandler);
KESTREL_WEAK_HANDLER(TIM5_IRQHandler);
KESTREL_WEAK_HANDLER(SPI3_IRQHandler);
KESTREL_WEAK_HANDLER(UART4_IRQHandler);
KESTREL_WEAK_HANDLER(UART5_IRQHandler);
KESTREL_WEAK_HANDLER(TIM6_IRQHandler);
KESTREL_WEAK_HANDLER(TIM7_IRQHandler);
KESTREL_WEAK_HANDLER(DMA2_Channel1_IRQHandler);
KESTREL_WEAK_HANDLER(DMA2_Channel2_IRQHandler);
KESTREL_WEAK_HANDLER(DMA2_Channel3_IRQHandler);
KESTREL_WEAK_HANDLER(DMA2_Channel4_5_IRQHandler);

typedef void (*vector_t)(void);

/* Word 0 is the initial stack pointer, the rest are handler addresses. */
typedef struct {
    uint32_t *initial_sp;
    vector_t vectors[15 + 60];
} vector_table_t;

__attribute__((section(".isr_vector"), used))
const vector_table_t g_vector_table = {
    __stack_top,
    {
        Reset_Handler,
        NMI_Handler,
        HardFault_Handler,
        MemManage_Handler,
        BusFault_Handler,
        UsageFault_Handler,
        0, 0, 0, 0,                   /* reserved */
        SVC_Handler,
        DebugMon_Handler,
        0,                            /* reserved */
        PendSV_Handler,
        SysTick_Handler,

        WWDG_IRQHandler,              /* 0 */
        PVD_IRQHandler,
        TAMPER_IRQHandler,
        RTC_IRQHandler,
        FLASH_IRQHandler,
        RCC_IRQHandler,               /* 5 */
        EXTI0_IRQHandler,
        EXTI1_IRQHandler,
        EXTI2_IRQHandler,
        EXTI3_IRQHandler,
        EXTI4_IRQHandler,             /* 10 */
        DMA1_Channel1_IRQHandler,
        DMA1_Channel2_IRQHandler,
        DMA1_Channel3_IRQHandler,
        DMA1_Channel4_IRQHandler,
        DMA1_Channel5_IRQHandler,     /* 15 */
        DMA1_Channel6_IRQHandler,
        DMA1_Channel7_IRQHandler,
        ADC1_2_IRQHandler,
        USB_HP_CAN1_TX_IRQHandler,
        USB_LP_CAN1_RX0_IRQHandler,   /* 20 */
        CAN1_RX1_IRQHandler,
        CAN1_SCE_IRQHandler,
        EXTI9_5_IRQHandler,
        TIM1_BRK_IRQHandler,
        TIM1_UP_IRQHandler,           /* 25 */
        TIM1_TRG_COM_IRQHandler,
        TIM1_CC_IRQHandler,
        TIM2_IRQHandler,
        TIM3_IRQHandler,
        TIM4_IRQHandler,              /* 30 */
        I2C1_EV_IRQHandler,
        I2C1_ER_IRQHandler,
        I2C2_EV_IRQHandler,
        I2C2_ER_IRQHandler,
        SPI1_IRQHandler,              /* 35 */
        SPI2_IRQHandler,
        USART1_IRQHandler,
        USART2_IRQHandler,
        USART3_IRQHandler,
        EXTI15_10_IRQHandler,         /* 40 */
        RTCAlarm_IRQHandler,
        USBWakeUp_IRQHandler,
        TIM8_BRK_IRQHandler,
        TIM8_UP_IRQHandler,
        TIM8_TRG_COM_IRQHandler,      /* 45 */
        TIM8_CC_IRQHandler,
        ADC3_IRQHandler,
        FSMC_IRQHandler,
        SDIO_IRQHandler,
        TIM5_IRQHandler,              /* 50 */
        SPI3_IRQHandler,
        UART4_IRQHandler,
        UART5_IRQHandler,
        TIM6_IRQHandler,
        TIM7_IRQHandler,              /* 55 */
        DMA2_Channel1_IRQHandler,
        DMA2_Channel2_IRQHandler,
        DMA2_Channel3_IRQHandler,
        DMA2_Channel4_5_IRQHandler,   /* 59 */
    },
};

_Static_assert(sizeof(g_vector_table) == (16 + 60) * 4, "vector table must have 76 entries");

void Reset_Handler(void) {
    SystemInit();

    for (uint32_t *src = _sidata, *dst = _sdata; dst < _edata;) {
        *dst++ = *src++;
    }
    for (uint32_t *dst = _sbss; dst < _ebss;) {
        *dst++ = 0;
    }

    for (void (**fn)(void) = __preinit_array_start; fn < __preinit_array_end; ++fn) {
        (*fn)();
    }
    for (void (**fn)(void) = __init_array_start; fn < __init_array_end; ++fn) {
        (*fn)();
    }

    platform_stdio_init();

    main_exit(main());
}

/*
 * Where the firmware ends up when main returns.  Real silicon would run on
 * into whatever follows; we stop here for good so that the end is well
 * defined, and so that a debugger or the simulator can recognise it by this
 * symbol (the result is in r0).
 */
void main_exit(int result) {
    (void)result;
    for (;;) {
    }
}

/* Any interrupt without a handler of its own: stop here. */
void Default_Handler(void) {
    for (;;) {
    }
}
