#include "bsp_led.h"

extern "C" {

void LED_GPIO_Config(void) {
    GPIO_InitTypeDef GPIO_InitStruct;

    // All three LEDs are on port B: one clock enable covers them.
    RCC_APB2PeriphClockCmd(LED1_GPIO_CLK | LED2_GPIO_CLK | LED3_GPIO_CLK, ENABLE);

    GPIO_InitStruct.GPIO_Mode = GPIO_Mode_Out_PP;
    GPIO_InitStruct.GPIO_Speed = GPIO_Speed_50MHz;

    GPIO_InitStruct.GPIO_Pin = LED1_GPIO_PIN;
    GPIO_Init(LED1_GPIO_PORT, &GPIO_InitStruct);

    GPIO_InitStruct.GPIO_Pin = LED2_GPIO_PIN;
    GPIO_Init(LED2_GPIO_PORT, &GPIO_InitStruct);

    GPIO_InitStruct.GPIO_Pin = LED3_GPIO_PIN;
    GPIO_Init(LED3_GPIO_PORT, &GPIO_InitStruct);
}

void LED_Init(void) {
    LED_GPIO_Config();
    LED1_OFF;
    LED2_OFF;
    LED3_OFF;
}

}  // extern "C"
