// Status LEDs: red PB5, green PB0, blue PB1, each on a push-pull output,
// lit when the pin is low.
#pragma once

#include "board_pins.h"

#define LED1_GPIO_PORT  BOARD_LED_PORT
#define LED1_GPIO_CLK   BOARD_LED_GPIO_CLK
#define LED1_GPIO_PIN   BOARD_LED_RED_PIN

#define LED2_GPIO_PORT  BOARD_LED_PORT
#define LED2_GPIO_CLK   BOARD_LED_GPIO_CLK
#define LED2_GPIO_PIN   BOARD_LED_GREEN_PIN

#define LED3_GPIO_PORT  BOARD_LED_PORT
#define LED3_GPIO_CLK   BOARD_LED_GPIO_CLK
#define LED3_GPIO_PIN   BOARD_LED_BLUE_PIN

#define ON  0
#define OFF 1

// LEDn(a): non-zero drives the pin high (LED dark), zero drives it low (lit).
#define LED1(a) do { if (a) GPIO_SetBits(LED1_GPIO_PORT, LED1_GPIO_PIN); \
                     else GPIO_ResetBits(LED1_GPIO_PORT, LED1_GPIO_PIN); } while (0)
#define LED2(a) do { if (a) GPIO_SetBits(LED2_GPIO_PORT, LED2_GPIO_PIN); \
                     else GPIO_ResetBits(LED2_GPIO_PORT, LED2_GPIO_PIN); } while (0)
#define LED3(a) do { if (a) GPIO_SetBits(LED3_GPIO_PORT, LED3_GPIO_PIN); \
                     else GPIO_ResetBits(LED3_GPIO_PORT, LED3_GPIO_PIN); } while (0)

// Direct register access: one store each.
#define digitalHi(p, i)     do { (p)->BSRR = (i); } while (0)
#define digitalLo(p, i)     do { (p)->BRR = (i); } while (0)
#define digitalToggle(p, i) do { (p)->ODR ^= (i); } while (0)

#define LED1_TOGGLE  digitalToggle(LED1_GPIO_PORT, LED1_GPIO_PIN)
#define LED1_OFF     digitalHi(LED1_GPIO_PORT, LED1_GPIO_PIN)
#define LED1_ON      digitalLo(LED1_GPIO_PORT, LED1_GPIO_PIN)

#define LED2_TOGGLE  digitalToggle(LED2_GPIO_PORT, LED2_GPIO_PIN)
#define LED2_OFF     digitalHi(LED2_GPIO_PORT, LED2_GPIO_PIN)
#define LED2_ON      digitalLo(LED2_GPIO_PORT, LED2_GPIO_PIN)

#define LED3_TOGGLE  digitalToggle(LED3_GPIO_PORT, LED3_GPIO_PIN)
#define LED3_OFF     digitalHi(LED3_GPIO_PORT, LED3_GPIO_PIN)
#define LED3_ON      digitalLo(LED3_GPIO_PORT, LED3_GPIO_PIN)

// Colour combinations, always written LED 1, LED 2, LED 3 in that order.
#define LED_RED     do { LED1_ON;  LED2_OFF; LED3_OFF; } while (0)
#define LED_GREEN   do { LED1_OFF; LED2_ON;  LED3_OFF; } while (0)
#define LED_BLUE    do { LED1_OFF; LED2_OFF; LED3_ON;  } while (0)
#define LED_YELLOW  do { LED1_ON;  LED2_ON;  LED3_OFF; } while (0)
#define LED_PURPLE  do { LED1_ON;  LED2_OFF; LED3_ON;  } while (0)
#define LED_CYAN    do { LED1_OFF; LED2_ON;  LED3_ON;  } while (0)
#define LED_WHITE   do { LED1_ON;  LED2_ON;  LED3_ON;  } while (0)
#define LED_RGBOFF  do { LED1_OFF; LED2_OFF; LED3_OFF; } while (0)

#ifdef __cplusplus
extern "C" {
#endif

void LED_GPIO_Config(void);
void LED_Init(void);

#ifdef __cplusplus
}
#endif
