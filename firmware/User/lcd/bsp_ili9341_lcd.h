// ILI9341 240 x 320 panel on the FSMC, and text drawing.
#pragma once

#include <stdint.h>

#include "platform.h"
#include "fonts.h"

// RGB565 colours, sent to the panel as they stand.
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

void ILI9341_Init(void);
void ILI9341_GramScan(uint8_t ucOption);
void ILI9341_Clear(uint16_t usX, uint16_t usY, uint16_t usWidth, uint16_t usHeight);
void LCD_SetColors(uint16_t TextColor, uint16_t BackColor);

void LCD_SetFont(sFONT *fonts);
sFONT *LCD_GetFont(void);
void ILI9341_DispString_EN(uint16_t usX, uint16_t usY, const char *pStr);
void ILI9341_DispStringLine_EN(uint16_t line, const char *pStr);
void ILI9341_DispStringLine_EN_CH(uint16_t line, const char *pStr);

#ifdef __cplusplus
}
#endif
