// Nested vectored interrupt controller and the SysTick timer.
#include "platform.h"

namespace {

// Writes one 8-bit priority field of a word of four (NVIC IPR, SCB SHPR)
// with a word read-modify-write.
void write_priority_byte(volatile uint32_t &reg, uint32_t byte_index, uint32_t value) {
    const uint32_t shift = 8u * byte_index;
    reg = (reg & ~(0xFFu << shift)) | ((value & 0xFFu) << shift);
}

}  // namespace

extern "C" {

void NVIC_PriorityGroupConfig(uint32_t NVIC_PriorityGroup) {
    // AIRCR writes are ignored unless they carry the VECTKEY.
    SCB->AIRCR = SCB_AIRCR_VECTKEY | (NVIC_PriorityGroup & SCB_AIRCR_PRIGROUP);
}

void NVIC_Init(const NVIC_InitTypeDef *init) {
    const uint32_t channel = init->NVIC_IRQChannel;
    if (init->NVIC_IRQChannelCmd != DISABLE) {
        // PRIGROUP = p puts the binary point after bit p of the priority byte:
        // bits [7:p+1] are the pre-emption priority, [p:0] the sub-priority.
        // Only bits [7:4] exist, so p = 3..7 splits them 4/0 .. 0/4.
        uint32_t prigroup = (SCB->AIRCR & SCB_AIRCR_PRIGROUP) >> 8;
        if (prigroup < 3u) {
            prigroup = 3u;
        }
        const uint32_t sub_bits = prigroup - 3u;  // of the four implemented bits
        const uint32_t pre_bits = NVIC_PRIO_BITS - sub_bits;
        const uint32_t pre = init->NVIC_IRQChannelPreemptionPriority & ((1u << pre_bits) - 1u);
        const uint32_t sub = init->NVIC_IRQChannelSubPriority & ((1u << sub_bits) - 1u);
        const uint32_t priority = ((pre << sub_bits) | sub) << (8u - NVIC_PRIO_BITS);
        write_priority_byte(NVIC->IPR[channel / 4u], channel % 4u, priority);
        NVIC->ISER[channel / 32u] = 1u << (channel % 32u);
    } else {
        NVIC->ICER[channel / 32u] = 1u << (channel % 32u);
    }
}

uint32_t SysTick_Config(uint32_t ticks) {
    // The reload register has 24 bits.  Counts above 0xFFFFFF are refused
    // (0x1000000 itself would still fit as reload 0xFFFFFF, but it is refused
    // as well: the firmware's counts are 72000 and 72).
    if (ticks > SysTick_LOAD_RELOAD_Msk) {
        return 1u;
    }
    SysTick->LOAD = ticks - 1u;
    // SysTick is system handler 15: priority byte 3 of SHPR3. Lowest priority.
    write_priority_byte(SCB->SHPR[2], 3u, 0xF0u);
    SysTick->VAL = 0;
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
    return 0;
}

}  // extern "C"
