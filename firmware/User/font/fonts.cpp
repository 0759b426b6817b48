#include "fonts.h"

#include "flash/bsp_spi_flash.h"

extern "C" {

// ASCII8x16_Table, ASCII16x24_Table, ASCII24x32_Table (generated).
#include "fonts_tables.inc"

// Writable records, as the display code may switch between them at run time.
sFONT Font8x16 = {ASCII8x16_Table, 8, 16};
sFONT Font16x24 = {ASCII16x24_Table, 16, 24};
sFONT Font24x32 = {ASCII24x32_Table, 24, 32};

// Set once the flash interface is up: SPI1 is set up on the first lookup,
// not at start-up, and only once.
static uint8_t everRead = 0;

// Glyph number (H - 0xA1) * 94 + (L - 0xA1) on the GB2312 grid, 32 bytes
// each.  Codes outside the grid are not rejected: the same formula gives
// them an address too (below the store for a first byte under 0xA1), and
// whatever lies there is read.  Signed arithmetic keeps that well defined.
int GetGBKCode_from_EXFlash(uint8_t *pBuffer, uint16_t c) {
    if (everRead == 0) {
        SPI_FLASH_Init();
        everRead = 1;
    }

    const unsigned char High8bit = static_cast<unsigned char>(c >> 8);
    const unsigned char Low8bit = static_cast<unsigned char>(c & 0x00FF);
    const int pos = ((High8bit - 0xA1) * 94 + (Low8bit - 0xA1)) * WIDTH_CH_CHAR * HEIGHT_CH_CHAR / 8;

    SPI_FLASH_BufferRead(pBuffer, static_cast<uint32_t>(GBKCODE_START_ADDRESS + pos),
                         WIDTH_CH_CHAR * HEIGHT_CH_CHAR / 8);
    return 0;
}

}  // extern "C"
