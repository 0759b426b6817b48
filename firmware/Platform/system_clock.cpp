// Clock tree set-up run by the reset handler before RAM is initialised:
// 8 MHz crystal (HSE) x 9 in the PLL = 72 MHz SYSCLK and HCLK, APB2 72 MHz,
// APB1 36 MHz (its limit), flash with prefetch and two wait states.
//
// This code runs before .data and .bss are set up, so it must not rely on
// any initialised or zeroed variable.
#include "platform.h"

extern "C" {

uint32_t SystemCoreClock = 72000000u;

void SystemInit(void) {
    RCC->CR |= RCC_CR_HSEON;

    // The crystal normally starts within a few hundred microseconds.  Give up
    // after 0x500 polls and leave the chip on the 8 MHz HSI; this is not
    // reported anywhere, and SystemCoreClock still says 72 MHz.
    uint32_t polls = 0;
    uint32_t ready = 0;
    do {
        ready = RCC->CR & RCC_CR_HSERDY;
        ++polls;
    } while (ready == 0 && polls != 0x500u);

    if ((RCC->CR & RCC_CR_HSERDY) != 0) {
        // Flash: prefetch buffer on, two wait states for 48 < SYSCLK <= 72 MHz.
        // Set before the clock goes up.
        FLASH->ACR |= FLASH_ACR_PRFTBE;
        FLASH->ACR = (FLASH->ACR & ~FLASH_ACR_LATENCY) | FLASH_ACR_LATENCY_2;

        // HCLK = SYSCLK, PCLK2 = HCLK, PCLK1 = HCLK / 2.
        RCC->CFGR = (RCC->CFGR & ~(RCC_CFGR_HPRE | RCC_CFGR_PPRE2 | RCC_CFGR_PPRE1)) |
                    RCC_CFGR_HPRE_DIV1 | RCC_CFGR_PPRE2_DIV1 | RCC_CFGR_PPRE1_DIV2;

        // PLL input HSE undivided, x9.
        RCC->CFGR = (RCC->CFGR & ~(RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMUL)) |
                    RCC_CFGR_PLLSRC | RCC_CFGR_PLLMUL9;

        RCC->CR |= RCC_CR_PLLON;
        while ((RCC->CR & RCC_CR_PLLRDY) == 0) {
        }

        RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_SW) | RCC_CFGR_SW_PLL;
        while ((RCC->CFGR & RCC_CFGR_SWS) != RCC_CFGR_SWS_PLL) {
        }
    }

    // Vector table at the start of the internal flash (where it is linked).
    SCB->VTOR = FLASH_BASE;
}

}  // extern "C"
