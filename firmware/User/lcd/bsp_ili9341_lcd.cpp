#include "bsp_ili9341_lcd.h"

// Drawing colours and current font.
static uint16_t CurrentTextColor = BLACK;
static uint16_t CurrentBackColor = WHITE;
static sFONT *LCD_Currentfonts = &Font8x16;

extern "C" {

// placeholder: replaced when the display lands
void ILI9341_Init(void) {
}

// placeholder: replaced when the display lands
void ILI9341_GramScan(uint8_t ucOption) {
    (void)ucOption;
}

// placeholder: replaced when the display lands
void ILI9341_Clear(uint16_t usX, uint16_t usY, uint16_t usWidth, uint16_t usHeight) {
    (void)usX;
    (void)usY;
    (void)usWidth;
    (void)usHeight;
}

void LCD_SetColors(uint16_t TextColor, uint16_t BackColor) {
    CurrentTextColor = TextColor;
    CurrentBackColor = BackColor;
}

void LCD_SetFont(sFONT *fonts) {
    LCD_Currentfonts = fonts;
}

sFONT *LCD_GetFont(void) {
    return LCD_Currentfonts;
}

// placeholder: replaced when the display lands
void ILI9341_DispString_EN(uint16_t usX, uint16_t usY, const char *pStr) {
    (void)usX;
    (void)usY;
    (void)pStr;
}

// placeholder: replaced when the display lands
void ILI9341_DispStringLine_EN(uint16_t line, const char *pStr) {
    (void)line;
    (void)pStr;
}

// placeholder: replaced when the display lands
void ILI9341_DispStringLine_EN_CH(uint16_t line, const char *pStr) {
    (void)line;
    (void)pStr;
}

}  // extern "C"
