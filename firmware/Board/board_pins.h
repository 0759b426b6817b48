// The Kestrel board's wiring, in one place for every image built for it
// (the application and the loader): which pin, port and peripheral reaches
// which part, and the console's line settings. The application's module
// headers name these under their own macros; the panel's sixteen data and
// four control lines on the FSMC are listed in its driver header
// (User/lcd/bsp_ili9341_lcd.h), the only code that drives them.
#pragma once

#include "platform.h"

// Console: USART1 on APB2, TX PA9 (alternate function push-pull), RX PA10
// (floating input), 115200 baud 8N1.
#define BOARD_CONSOLE_USART      USART1
#define BOARD_CONSOLE_USART_CLK  RCC_APB2Periph_USART1
#define BOARD_CONSOLE_GPIO_CLK   RCC_APB2Periph_GPIOA
#define BOARD_CONSOLE_TX_PORT    GPIOA
#define BOARD_CONSOLE_TX_PIN     GPIO_Pin_9
#define BOARD_CONSOLE_RX_PORT    GPIOA
#define BOARD_CONSOLE_RX_PIN     GPIO_Pin_10
#define BOARD_CONSOLE_IRQ        USART1_IRQn
#define BOARD_CONSOLE_BAUD       115200u

// Status LEDs, all on port B, each lit while its pin is driven low.
#define BOARD_LED_GPIO_CLK       RCC_APB2Periph_GPIOB
#define BOARD_LED_PORT           GPIOB
#define BOARD_LED_RED_PIN        GPIO_Pin_5
#define BOARD_LED_GREEN_PIN      GPIO_Pin_0
#define BOARD_LED_BLUE_PIN       GPIO_Pin_1

// Serial NOR flash: SPI1 on APB2, SCK PA5, MISO PA6, MOSI PA7, chip select
// PA4 driven by software (active low).
#define BOARD_FLASH_SPI          SPI1
#define BOARD_FLASH_SPI_CLK      RCC_APB2Periph_SPI1
#define BOARD_FLASH_GPIO_CLK     RCC_APB2Periph_GPIOA
#define BOARD_FLASH_PORT         GPIOA
#define BOARD_FLASH_CS_PIN       GPIO_Pin_4
#define BOARD_FLASH_SCK_PIN      GPIO_Pin_5
#define BOARD_FLASH_MISO_PIN     GPIO_Pin_6
#define BOARD_FLASH_MOSI_PIN     GPIO_Pin_7

// Sensor bus: SCL PB6 and SDA PB7, open-drain outputs with pull-ups on the
// board, driven bit by bit.
#define BOARD_SENSOR_BUS_GPIO_CLK RCC_APB2Periph_GPIOB
#define BOARD_SENSOR_BUS_PORT    GPIOB
#define BOARD_SENSOR_SCL_PIN     GPIO_Pin_6
#define BOARD_SENSOR_SDA_PIN     GPIO_Pin_7
