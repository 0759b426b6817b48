// General-purpose I/O: pin configuration and output set / reset.
#include "platform.h"

extern "C" {

void GPIO_Init(GPIO_TypeDef *GPIOx, const GPIO_InitTypeDef *GPIO_InitStruct) {
    const uint32_t mode = static_cast<uint32_t>(GPIO_InitStruct->GPIO_Mode);
    // The pin's 4-bit field: CNF[1:0] in the upper two bits, MODE[1:0] in the
    // lower two (00 = input, otherwise an output at the given speed).
    uint32_t field = mode & 0x0Cu;
    if (mode & GPIO_MODE_OUTPUT_FLAG) {
        field |= static_cast<uint32_t>(GPIO_InitStruct->GPIO_Speed) & 0x3u;
    }

    const uint32_t pins = GPIO_InitStruct->GPIO_Pin;
    for (uint32_t half = 0; half < 2u; ++half) {
        const uint32_t half_pins = (pins >> (8u * half)) & 0xFFu;
        if (half_pins == 0) {
            continue;  // leave the other register untouched
        }
        volatile uint32_t &cr = half == 0 ? GPIOx->CRL : GPIOx->CRH;
        uint32_t value = cr;
        for (uint32_t pin = 0; pin < 8u; ++pin) {
            if (half_pins & (1u << pin)) {
                value &= ~(0xFu << (4u * pin));
                value |= field << (4u * pin);
            }
        }
        // Pull-up / pull-down inputs take their direction from the ODR bit.
        if (mode & GPIO_MODE_PULLUP_FLAG) {
            GPIOx->BSRR = half_pins << (8u * half);
        } else if (mode & GPIO_MODE_PULLDOWN_FLAG) {
            GPIOx->BRR = half_pins << (8u * half);
        }
        cr = value;
    }
}

void GPIO_SetBits(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin) {
    GPIOx->BSRR = GPIO_Pin;
}

void GPIO_ResetBits(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin) {
    GPIOx->BRR = GPIO_Pin;
}

uint8_t GPIO_ReadInputDataBit(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin) {
    return (GPIOx->IDR & GPIO_Pin) != 0 ? 1u : 0u;
}

}  // extern "C"
