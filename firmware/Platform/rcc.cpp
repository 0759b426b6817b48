// Reset and clock control: peripheral clock gates and the bus clock query.
#include "platform.h"

namespace {

// Switches peripheral clocks on and off and works out the bus frequencies from the clock
// configuration register. The three gate functions share set_bits, each on its own enable
// register. RCC_GetClocksFreq follows the clock from its source through the PLL and AHB divider to
// both APB buses, caching nothing.
constexpr uint32_t kHsiHz = 8000000u;  // internal RC oscillator
constexpr uint32_t kHseHz = 8000000u;  // the board's crystal

// The mask may name several peripherals at once; bits outside it keep their state.
void set_bits(volatile uint32_t &reg, uint32_t mask, FunctionalState state) {
    if (state != DISABLE) {
        reg |= mask;
    } else {
        reg &= ~mask;
    }
}

// AHB prescaler (HPRE): 0xxx = /1, 1000 = /2, 1001 = /4, ..., 1011 = /16,
// 1100 = /64, ..., 1111 = /512 (there is no /32).
uint32_t ahb_shift(uint32_t hpre) {
    if ((hpre & 0x8u) == 0) {
        return 0;
    }
    uint32_t shift = (hpre & 0x7u) + 1u;
    // Skips the missing /32: 1011 gives shift 4 (/16), but 1100 gives 5, raised to 6 (/64).
    return shift >= 5u ? shift + 1u : shift;
}

// APB prescalers (PPRE1/PPRE2): 0xx = /1, 100 = /2, 101 = /4, 110 = /8, 111 = /16.
uint32_t apb_shift(uint32_t ppre) {
    return (ppre & 0x4u) ? (ppre & 0x3u) + 1u : 0u;
}

}  // namespace

extern "C" {

void RCC_AHBPeriphClockCmd(uint32_t RCC_AHBPeriph, FunctionalState NewState) {
    set_bits(RCC->AHBENR, RCC_AHBPeriph, NewState);
}

void RCC_APB2PeriphClockCmd(uint32_t RCC_APB2Periph, FunctionalState NewState) {
    set_bits(RCC->APB2ENR, RCC_APB2Periph, NewState);
}

void RCC_APB1PeriphClockCmd(uint32_t RCC_APB1Periph, FunctionalState NewState) {
    set_bits(RCC->APB1ENR, RCC_APB1Periph, NewState);
}

void RCC_GetClocksFreq(RCC_ClocksTypeDef *RCC_Clocks) {
    // Read once, so all fields below come from the same snapshot.
    const uint32_t cfgr = RCC->CFGR;
    uint32_t sysclk = kHsiHz;
    // SWS reports the clock actually in use, while SW only requests one.
    switch (cfgr & RCC_CFGR_SWS) {
    case RCC_CFGR_SWS_HSE:
        sysclk = kHseHz;
        break;
    case RCC_CFGR_SWS_PLL: {
        // Field value 7 means x9, so an undivided 8 MHz crystal gives 72 MHz.
        uint32_t mul = ((cfgr & RCC_CFGR_PLLMUL) >> RCC_CFGR_PLLMUL_Pos) + 2u;
        if (mul > 16u) {
            mul = 16u;  // 1111 also means x16
        }
        uint32_t input = kHsiHz / 2u;
        if (cfgr & RCC_CFGR_PLLSRC) {
            input = (cfgr & RCC_CFGR_PLLXTPRE) ? kHseHz / 2u : kHseHz;
        }
        sysclk = input * mul;
        break;
    }
    default:
        break;
    }
    const uint32_t hclk = sysclk >> ahb_shift((cfgr & RCC_CFGR_HPRE) >> RCC_CFGR_HPRE_Pos);
    RCC_Clocks->SYSCLK_Frequency = sysclk;
    RCC_Clocks->HCLK_Frequency = hclk;
    // APB dividers apply to HCLK, not SYSCLK: 72 MHz with PPRE1 = 100 gives 36 MHz.
    RCC_Clocks->PCLK1_Frequency = hclk >> apb_shift((cfgr & RCC_CFGR_PPRE1) >> RCC_CFGR_PPRE1_Pos);
    RCC_Clocks->PCLK2_Frequency = hclk >> apb_shift((cfgr & RCC_CFGR_PPRE2) >> RCC_CFGR_PPRE2_Pos);
}

}  // extern "C"
