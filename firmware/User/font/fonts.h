// ASCII font records and the 16 x 16 Chinese glyph geometry.
#pragma once

#include <stdint.h>

typedef struct _tFont {
    const uint8_t *table;  // first byte of the glyph table (95 glyphs, 0x20..0x7E)
    uint16_t Width;        // pixels, a multiple of 8
    uint16_t Height;       // pixels
} sFONT;

#define WIDTH_CH_CHAR  16
#define HEIGHT_CH_CHAR 16

#ifdef __cplusplus
extern "C" {
#endif

extern const uint8_t ASCII8x16_Table[1520];
extern const uint8_t ASCII16x24_Table[4560];
extern const uint8_t ASCII24x32_Table[9120];

extern sFONT Font8x16;
extern sFONT Font16x24;
extern sFONT Font24x32;

#ifdef __cplusplus
}
#endif

// Text line n as a y coordinate in the current font (LCD_GetFont, declared in
// bsp_ili9341_lcd.h).
#define LINE(x) ((uint16_t)((x) * (((sFONT *)LCD_GetFont())->Height)))
