// ASCII font records, the 16 x 16 Chinese glyph geometry and the lookup of a
// Chinese glyph in the serial flash.
#pragma once

#include <stdint.h>

typedef struct _tFont {
    const uint8_t *table;  // first byte of the glyph table (95 glyphs, 0x20..0x7E)
    uint16_t Width;        // pixels, a multiple of 8
    uint16_t Height;       // pixels
} sFONT;

#define WIDTH_CH_CHAR  16
#define HEIGHT_CH_CHAR 16

// Chinese glyphs come from the serial flash: a 16 x 16 dot image of the
// GB2312 94 x 94 grid, 32 bytes a glyph, from the first byte of 4 KiB
// sector 387 on.
#define GBKCODE_FLASH 1
#if GBKCODE_FLASH
#define GBKCODE_START_ADDRESS (387 * 4096)
#define GetGBKCode(ucBuffer, usChar) GetGBKCode_from_EXFlash(ucBuffer, usChar)
#endif

#ifdef __cplusplus
extern "C" {
#endif

extern const uint8_t ASCII8x16_Table[1520];
extern const uint8_t ASCII16x24_Table[4560];
extern const uint8_t ASCII24x32_Table[9120];

extern sFONT Font8x16;
extern sFONT Font16x24;
extern sFONT Font24x32;

// Fills 32 bytes of pBuffer with the glyph of the two-byte code c (first
// byte of the character in the high 8 bits).  Sets the flash interface up on
// its first call.  Always 0.
int GetGBKCode_from_EXFlash(uint8_t *pBuffer, uint16_t c);

#ifdef __cplusplus
}
#endif

// Text line n as a y coordinate in the current font (LCD_GetFont, declared in
// bsp_ili9341_lcd.h).
#define LINE(x) ((uint16_t)((x) * (((sFONT *)LCD_GetFont())->Height)))
