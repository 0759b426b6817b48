// ILI9341 240 x 320 colour panel on the FSMC (bank 1, sub-bank 4, 16-bit
// 8080-style bus), and text drawing with the ASCII fonts and the 16 x 16
// Chinese glyphs of the serial flash.
#pragma once

#include <stdint.h>

#include "platform.h"
#include "fonts.h"

// ---------------------------------------------------------------------------
// Bus addresses.  Bank 1 sub-bank 4 starts at 0x6C000000.  With a 16-bit
// wide bank the FSMC puts byte-address bit n on line A(n-1), so address bit
// 24 appears on A23, which is wired to the panel's D/C input: the two
// addresses differ only there.  16-bit writes only.
#define FSMC_Addr_ILI9341_CMD  ((uint32_t)0x6C000000)  // D/C low: command
#define FSMC_Addr_ILI9341_DATA ((uint32_t)0x6D000000)  // D/C high: parameter or pixel

#define FSMC_Bank1_NORSRAMx FSMC_Bank1_NORSRAM4

// ---------------------------------------------------------------------------
// Pins.  Data lines, strobes, chip select and D/C are FSMC alternate
// functions; reset and backlight are plain outputs, both active low.
#define ILI9341_CS_CLK   RCC_APB2Periph_GPIOG   // NE4
#define ILI9341_CS_PORT  GPIOG
#define ILI9341_CS_PIN   GPIO_Pin_12

#define ILI9341_DC_CLK   RCC_APB2Periph_GPIOE   // A23
#define ILI9341_DC_PORT  GPIOE
#define ILI9341_DC_PIN   GPIO_Pin_2

#define ILI9341_WR_CLK   RCC_APB2Periph_GPIOD   // NWE
#define ILI9341_WR_PORT  GPIOD
#define ILI9341_WR_PIN   GPIO_Pin_5

#define ILI9341_RD_CLK   RCC_APB2Periph_GPIOD   // NOE
#define ILI9341_RD_PORT  GPIOD
#define ILI9341_RD_PIN   GPIO_Pin_4

#define ILI9341_RST_CLK  RCC_APB2Periph_GPIOG
#define ILI9341_RST_PORT GPIOG
#define ILI9341_RST_PIN  GPIO_Pin_11

#define ILI9341_BK_CLK   RCC_APB2Periph_GPIOG
#define ILI9341_BK_PORT  GPIOG
#define ILI9341_BK_PIN   GPIO_Pin_6

#define ILI9341_D0_CLK   RCC_APB2Periph_GPIOD
#define ILI9341_D0_PORT  GPIOD
#define ILI9341_D0_PIN   GPIO_Pin_14
#define ILI9341_D1_CLK   RCC_APB2Periph_GPIOD
#define ILI9341_D1_PORT  GPIOD
#define ILI9341_D1_PIN   GPIO_Pin_15
#define ILI9341_D2_CLK   RCC_APB2Periph_GPIOD
#define ILI9341_D2_PORT  GPIOD
#define ILI9341_D2_PIN   GPIO_Pin_0
#define ILI9341_D3_CLK   RCC_APB2Periph_GPIOD
#define ILI9341_D3_PORT  GPIOD
#define ILI9341_D3_PIN   GPIO_Pin_1
#define ILI9341_D4_CLK   RCC_APB2Periph_GPIOE
#define ILI9341_D4_PORT  GPIOE
#define ILI9341_D4_PIN   GPIO_Pin_7
#define ILI9341_D5_CLK   RCC_APB2Periph_GPIOE
#define ILI9341_D5_PORT  GPIOE
#define ILI9341_D5_PIN   GPIO_Pin_8
#define ILI9341_D6_CLK   RCC_APB2Periph_GPIOE
#define ILI9341_D6_PORT  GPIOE
#define ILI9341_D6_PIN   GPIO_Pin_9
#define ILI9341_D7_CLK   RCC_APB2Periph_GPIOE
#define ILI9341_D7_PORT  GPIOE
#define ILI9341_D7_PIN   GPIO_Pin_10
#define ILI9341_D8_CLK   RCC_APB2Periph_GPIOE
#define ILI9341_D8_PORT  GPIOE
#define ILI9341_D8_PIN   GPIO_Pin_11
#define ILI9341_D9_CLK   RCC_APB2Periph_GPIOE
#define ILI9341_D9_PORT  GPIOE
#define ILI9341_D9_PIN   GPIO_Pin_12
#define ILI9341_D10_CLK  RCC_APB2Periph_GPIOE
#define ILI9341_D10_PORT GPIOE
#define ILI9341_D10_PIN  GPIO_Pin_13
#define ILI9341_D11_CLK  RCC_APB2Periph_GPIOE
#define ILI9341_D11_PORT GPIOE
#define ILI9341_D11_PIN  GPIO_Pin_14
#define ILI9341_D12_CLK  RCC_APB2Periph_GPIOE
#define ILI9341_D12_PORT GPIOE
#define ILI9341_D12_PIN  GPIO_Pin_15
#define ILI9341_D13_CLK  RCC_APB2Periph_GPIOD
#define ILI9341_D13_PORT GPIOD
#define ILI9341_D13_PIN  GPIO_Pin_8
#define ILI9341_D14_CLK  RCC_APB2Periph_GPIOD
#define ILI9341_D14_PORT GPIOD
#define ILI9341_D14_PIN  GPIO_Pin_9
#define ILI9341_D15_CLK  RCC_APB2Periph_GPIOD
#define ILI9341_D15_PORT GPIOD
#define ILI9341_D15_PIN  GPIO_Pin_10

// Empty hook between groups of the power-up sequence (a place to slow the
// bring-up down while debugging a panel).
#define DEBUG_DELAY()

// Controller waits from its data sheet, in milliseconds.  After the reset
// pin rises: 5 ms before the first command, but 120 ms before Sleep Out,
// which the power-up sequence sends only microseconds later, so the longer
// wait comes first.  After Sleep Out: 5 ms before the next command and
// 120 ms before Sleep In.
#define ILI9341_RESET_WAIT_MS 120
#define ILI9341_SLEEP_OUT_WAIT_MS 120

// ---------------------------------------------------------------------------
// Geometry: the short and long side, and the screen's start corner.
#define ILI9341_DispWindow_X_Star 0
#define ILI9341_DispWindow_Y_Star 0
#define ILI9341_LESS_PIXEL 240
#define ILI9341_MORE_PIXEL 320

// Controller commands (ILI9341 data sheet names in the comments).
#define CMD_SetCoordinateX 0x2A  // column address set
#define CMD_SetCoordinateY 0x2B  // page address set
#define CMD_SetPixel       0x2C  // memory write

// RGB565 colours, sent to the panel as they stand (the controller runs with
// its BGR bit set in every scan mode).
#define WHITE      0xFFFF
#define BLACK      0x0000
#define GREY       0xF7DE
#define BLUE       0x001F
#define BLUE2      0x051F
#define RED        0xF800
#define MAGENTA    0xF81F
#define GREEN      0x07E0
#define CYAN       0x7FFF
#define YELLOW     0xFFE0
#define BRED       0xF81F
#define GRED       0xFFE0
#define GBLUE      0x07FF
#define BACKGROUND BLACK

#ifdef __cplusplus
extern "C" {
#endif

// Current screen size and scan mode (0..7), set by ILI9341_GramScan.
extern uint16_t LCD_X_LENGTH;
extern uint16_t LCD_Y_LENGTH;
extern uint8_t LCD_SCAN_MODE;

// Panel.
void ILI9341_Init(void);
void ILI9341_GPIO_Config(void);
void ILI9341_FSMC_Config(void);
void ILI9341_BackLed_Control(FunctionalState enumState);
void ILI9341_Rst(void);
void ILI9341_REG_Config(void);
void ILI9341_Delay(volatile uint32_t nCount);
void ILI9341_GramScan(uint8_t ucOption);
void ILI9341_OpenWindow(uint16_t usX, uint16_t usY, uint16_t usWidth, uint16_t usHeight);
void ILI9341_FillColor(uint32_t ulAmout_Point, uint16_t usColor);
void ILI9341_Clear(uint16_t usX, uint16_t usY, uint16_t usWidth, uint16_t usHeight);
void LCD_SetColors(uint16_t TextColor, uint16_t BackColor);

// Text.
void LCD_SetFont(sFONT *fonts);
sFONT *LCD_GetFont(void);
void ILI9341_DispChar_EN(uint16_t usX, uint16_t usY, const char cChar);
void ILI9341_DispString_EN(uint16_t usX, uint16_t usY, const char *pStr);
void ILI9341_DispStringLine_EN(uint16_t line, const char *pStr);
void ILI9341_DispChar_CH(uint16_t usX, uint16_t usY, uint16_t usChar);
void ILI9341_DispStringLine_EN_CH(uint16_t line, const char *pStr);

#ifdef __cplusplus
}
#endif
