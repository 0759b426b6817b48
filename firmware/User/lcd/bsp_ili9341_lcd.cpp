// ILI9341 panel driver over the FSMC, and text drawing.
//
// There is no frame buffer: every pixel is one 16-bit write into the
// controller's GRAM through the drawing window, which the controller fills
// by auto-increment (columns first, then pages, in the current scan mode).
// Nothing is ever read back from the panel.
#include "bsp_ili9341_lcd.h"

#include "fonts.h"
#include "tickbase.h"

extern "C" {

uint16_t LCD_X_LENGTH = ILI9341_LESS_PIXEL;
uint16_t LCD_Y_LENGTH = ILI9341_MORE_PIXEL;
// Scan mode 6 is portrait with both address orders reversed against mode 0:
// the orientation the board is read in.
uint8_t LCD_SCAN_MODE = 6;

// Drawing colours and current font (module-private).
static uint16_t CurrentTextColor = BLACK;
static uint16_t CurrentBackColor = WHITE;
static sFONT *LCD_Currentfonts = &Font8x16;

}  // extern "C"

// The only two places that touch the panel bus.  A command travels in the low
// 8 bits of the word; the bus is 16 bits wide, so a halfword store makes
// exactly one write strobe.
static inline void ILI9341_Write_Cmd(uint16_t usCmd) {
    *reinterpret_cast<volatile uint16_t *>(FSMC_Addr_ILI9341_CMD) = usCmd;
}

static inline void ILI9341_Write_Data(uint16_t usData) {
    *reinterpret_cast<volatile uint16_t *>(FSMC_Addr_ILI9341_DATA) = usData;
}

// One pin per GPIO_Init call, with the mode and speed already in *init.
static void ili9341_init_pin(GPIO_TypeDef *port, uint16_t pin, GPIO_InitTypeDef *init) {
    init->GPIO_Pin = pin;
    GPIO_Init(port, init);
}

extern "C" {

// Counted busy-wait: nCount loop passes, not a time unit.  The counter is
// volatile so the optimiser keeps every pass; kept out of line so that the
// wait is one recognisable function.
__attribute__((noinline)) void ILI9341_Delay(volatile uint32_t nCount) {
    for (; nCount != 0; nCount--) {
    }
}

void ILI9341_GPIO_Config(void) {
    GPIO_InitTypeDef GPIO_InitStructure;

    RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOD | RCC_APB2Periph_GPIOE | RCC_APB2Periph_GPIOG,
                           ENABLE);

    // The FSMC lines: data D0..D15, then RD, WR, CS and D/C.
    GPIO_InitStructure.GPIO_Speed = GPIO_Speed_50MHz;
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_AF_PP;
    ili9341_init_pin(ILI9341_D0_PORT, ILI9341_D0_PIN, &GPIO_InitStructure);
    ili9341_init_pin(ILI9341_D1_PORT, ILI9341_D1_PIN, &GPIO_InitStructure);
    ili9341_init_pin(ILI9341_D2_PORT, ILI9341_D2_PIN, &GPIO_InitStructure);
    ili9341_init_pin(ILI9341_D3_PORT, ILI9341_D3_PIN, &GPIO_InitStructure);
    ili9341_init_pin(ILI9341_D4_PORT, ILI9341_D4_PIN, &GPIO_InitStructure);
    ili9341_init_pin(ILI9341_D5_PORT, ILI9341_D5_PIN, &GPIO_InitStructure);
    ili9341_init_pin(ILI9341_D6_PORT, ILI9341_D6_PIN, &GPIO_InitStructure);
    ili9341_init_pin(ILI9341_D7_PORT, ILI9341_D7_PIN, &GPIO_InitStructure);
    ili9341_init_pin(ILI9341_D8_PORT, ILI9341_D8_PIN, &GPIO_InitStructure);
    ili9341_init_pin(ILI9341_D9_PORT, ILI9341_D9_PIN, &GPIO_InitStructure);
    ili9341_init_pin(ILI9341_D10_PORT, ILI9341_D10_PIN, &GPIO_InitStructure);
    ili9341_init_pin(ILI9341_D11_PORT, ILI9341_D11_PIN, &GPIO_InitStructure);
    ili9341_init_pin(ILI9341_D12_PORT, ILI9341_D12_PIN, &GPIO_InitStructure);
    ili9341_init_pin(ILI9341_D13_PORT, ILI9341_D13_PIN, &GPIO_InitStructure);
    ili9341_init_pin(ILI9341_D14_PORT, ILI9341_D14_PIN, &GPIO_InitStructure);
    ili9341_init_pin(ILI9341_D15_PORT, ILI9341_D15_PIN, &GPIO_InitStructure);
    ili9341_init_pin(ILI9341_RD_PORT, ILI9341_RD_PIN, &GPIO_InitStructure);
    ili9341_init_pin(ILI9341_WR_PORT, ILI9341_WR_PIN, &GPIO_InitStructure);
    ili9341_init_pin(ILI9341_CS_PORT, ILI9341_CS_PIN, &GPIO_InitStructure);
    ili9341_init_pin(ILI9341_DC_PORT, ILI9341_DC_PIN, &GPIO_InitStructure);

    // Reset and backlight.  No level is written first: the output register
    // is zero after reset, so the panel is held in reset and the backlight
    // is on until ILI9341_Init moves them.
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_Out_PP;
    ili9341_init_pin(ILI9341_RST_PORT, ILI9341_RST_PIN, &GPIO_InitStructure);
    ili9341_init_pin(ILI9341_BK_PORT, ILI9341_BK_PIN, &GPIO_InitStructure);
}

void ILI9341_FSMC_Config(void) {
    FSMC_NORSRAMInitTypeDef FSMC_NORSRAMInitStructure;
    FSMC_NORSRAMTimingInitTypeDef readWriteTiming;

    RCC_AHBPeriphClockCmd(RCC_AHBPeriph_FSMC, ENABLE);

    // Times in HCLK cycles (72 MHz, 13.9 ns): address set-up 2, data set-up
    // 4. The address phase is also the chip select's set-up before WR falls,
    // which the controller needs for 15 ns (tcs): one HCLK is too short.
    readWriteTiming.FSMC_AddressSetupTime = 0x02;
    readWriteTiming.FSMC_AddressHoldTime = 0x00;
    readWriteTiming.FSMC_DataSetupTime = 0x04;
    readWriteTiming.FSMC_BusTurnAroundDuration = 0x00;
    readWriteTiming.FSMC_CLKDivision = 0x00;
    readWriteTiming.FSMC_DataLatency = 0x00;
    readWriteTiming.FSMC_AccessMode = FSMC_AccessMode_B;

    FSMC_NORSRAMInitStructure.FSMC_Bank = FSMC_Bank1_NORSRAMx;
    FSMC_NORSRAMInitStructure.FSMC_DataAddressMux = FSMC_DataAddressMux_Disable;
    FSMC_NORSRAMInitStructure.FSMC_MemoryType = FSMC_MemoryType_NOR;
    FSMC_NORSRAMInitStructure.FSMC_MemoryDataWidth = FSMC_MemoryDataWidth_16b;
    FSMC_NORSRAMInitStructure.FSMC_BurstAccessMode = FSMC_BurstAccessMode_Disable;
    FSMC_NORSRAMInitStructure.FSMC_AsynchronousWait = FSMC_AsynchronousWait_Disable;
    FSMC_NORSRAMInitStructure.FSMC_WaitSignalPolarity = FSMC_WaitSignalPolarity_Low;
    FSMC_NORSRAMInitStructure.FSMC_WrapMode = FSMC_WrapMode_Disable;
    FSMC_NORSRAMInitStructure.FSMC_WaitSignalActive = FSMC_WaitSignalActive_BeforeWaitState;
    FSMC_NORSRAMInitStructure.FSMC_WriteOperation = FSMC_WriteOperation_Enable;
    FSMC_NORSRAMInitStructure.FSMC_WaitSignal = FSMC_WaitSignal_Disable;
    FSMC_NORSRAMInitStructure.FSMC_ExtendedMode = FSMC_ExtendedMode_Disable;
    FSMC_NORSRAMInitStructure.FSMC_WriteBurst = FSMC_WriteBurst_Disable;
    FSMC_NORSRAMInitStructure.FSMC_ReadWriteTimingStruct = &readWriteTiming;
    FSMC_NORSRAMInitStructure.FSMC_WriteTimingStruct = &readWriteTiming;

    FSMC_NORSRAMInit(&FSMC_NORSRAMInitStructure);
    FSMC_NORSRAMCmd(FSMC_Bank1_NORSRAMx, ENABLE);
}

// Backlight is active low: any non-zero state switches it on.
void ILI9341_BackLed_Control(FunctionalState enumState) {
    if (enumState) {
        GPIO_ResetBits(ILI9341_BK_PORT, ILI9341_BK_PIN);
    } else {
        GPIO_SetBits(ILI9341_BK_PORT, ILI9341_BK_PIN);
    }
}

// Hardware reset: a low pulse on RST (the controller needs 10 us; 2815
// loop passes are over 0.1 ms at any speed of this core), then the wait the
// controller needs after the rising edge (see ILI9341_RESET_WAIT_MS).  The
// waits the data sheet sets are timed by SysTick, which Sys_ms programs
// itself, so it serves before the time base is started.
void ILI9341_Rst(void) {
    GPIO_ResetBits(ILI9341_RST_PORT, ILI9341_RST_PIN);
    ILI9341_Delay(0xAFF);
    GPIO_SetBits(ILI9341_RST_PORT, ILI9341_RST_PIN);
    Sys_ms(ILI9341_RESET_WAIT_MS);
}

// One command and its parameters from a table, for the long power-up
// sequence.  Each group: command, parameter count, parameters.
static void ili9341_send_groups(const uint8_t *p, const uint8_t *end) {
    while (p < end) {
        ILI9341_Write_Cmd(p[0]);
        const uint8_t count = p[1];
        p += 2;
        for (uint8_t i = 0; i < count; i++) {
            ILI9341_Write_Data(*p++);
        }
        DEBUG_DELAY();
    }
}

// Power-up register sequence (ILI9341 data sheet register names).
static const uint8_t kIli9341PowerUp[] = {
    0xCF, 3, 0x00, 0x81, 0x30,                    // power control B
    0xED, 4, 0x64, 0x03, 0x12, 0x81,              // power-on sequence control
    0xE8, 3, 0x85, 0x10, 0x78,                    // driver timing control A
    0xCB, 5, 0x39, 0x2C, 0x00, 0x34, 0x02,        // power control A
    0xF7, 1, 0x20,                                // pump ratio control
    0xEA, 2, 0x00, 0x00,                          // driver timing control B
    0xB1, 2, 0x00, 0x1B,                          // frame rate control (normal mode)
    0xB6, 2, 0x0A, 0xA2,                          // display function control
    0xC0, 1, 0x35,                                // power control 1
    0xC1, 1, 0x11,                                // power control 2
    0xC5, 2, 0x45, 0x45,                          // VCOM control 1
    0xC7, 1, 0xA2,                                // VCOM control 2
    0xF2, 1, 0x00,                                // 3-gamma function off
    0x26, 1, 0x01,                                // gamma curve 1
    0xE0, 15, 0x0F, 0x26, 0x24, 0x0B, 0x0E, 0x09, 0x54, 0xA8,
              0x46, 0x0C, 0x17, 0x09, 0x0F, 0x07, 0x00,  // positive gamma correction
    0xE1, 15, 0x00, 0x19, 0x1B, 0x04, 0x10, 0x07, 0x2A, 0x47,
              0x39, 0x03, 0x06, 0x06, 0x30, 0x38, 0x0F,  // negative gamma correction
    0x36, 1, 0xC8,                                // memory access control: scan mode 6
    CMD_SetCoordinateX, 4, 0x00, 0x00, 0x00, 0xEF,  // columns 0..239
    CMD_SetCoordinateY, 4, 0x00, 0x00, 0x01, 0x3F,  // pages 0..319
    0x3A, 1, 0x55,                                // pixel format: 16 bits per pixel
};

void ILI9341_REG_Config(void) {
    ili9341_send_groups(kIli9341PowerUp, kIli9341PowerUp + sizeof kIli9341PowerUp);

    // Sleep out (see ILI9341_SLEEP_OUT_WAIT_MS).
    ILI9341_Write_Cmd(0x11);
    Sys_ms(ILI9341_SLEEP_OUT_WAIT_MS);
    DEBUG_DELAY();

    ILI9341_Write_Cmd(0x29);  // display on
}

void ILI9341_Init(void) {
    ILI9341_GPIO_Config();
    ILI9341_FSMC_Config();
    ILI9341_BackLed_Control(ENABLE);
    ILI9341_Rst();
    ILI9341_REG_Config();
    ILI9341_GramScan(LCD_SCAN_MODE);
}

// Scan modes 0..7: bit 0 of the mode is MV (row/column exchange), bit 1 MX
// (column address order), bit 2 MY (row address order) of the memory access
// control register; BGR is always set.  Odd modes are landscape.  The whole
// screen becomes the window and memory write is issued.
void ILI9341_GramScan(uint8_t ucOption) {
    if (ucOption > 7) {
        return;
    }

    LCD_SCAN_MODE = ucOption;
    if (ucOption % 2 == 0) {
        LCD_X_LENGTH = ILI9341_LESS_PIXEL;
        LCD_Y_LENGTH = ILI9341_MORE_PIXEL;
    } else {
        LCD_X_LENGTH = ILI9341_MORE_PIXEL;
        LCD_Y_LENGTH = ILI9341_LESS_PIXEL;
    }

    ILI9341_Write_Cmd(0x36);
    ILI9341_Write_Data(static_cast<uint16_t>(0x08 | (ucOption << 5)));

    ILI9341_Write_Cmd(CMD_SetCoordinateX);
    ILI9341_Write_Data(0x00);
    ILI9341_Write_Data(0x00);
    ILI9341_Write_Data(((LCD_X_LENGTH - 1) >> 8) & 0xFF);
    ILI9341_Write_Data((LCD_X_LENGTH - 1) & 0xFF);

    ILI9341_Write_Cmd(CMD_SetCoordinateY);
    ILI9341_Write_Data(0x00);
    ILI9341_Write_Data(0x00);
    ILI9341_Write_Data(((LCD_Y_LENGTH - 1) >> 8) & 0xFF);
    ILI9341_Write_Data((LCD_Y_LENGTH - 1) & 0xFF);

    ILI9341_Write_Cmd(CMD_SetPixel);
}

// Column range usX .. usX+usWidth-1, page range usY .. usY+usHeight-1.  No
// bounds are checked: keeping the window on the screen is the caller's task.
void ILI9341_OpenWindow(uint16_t usX, uint16_t usY, uint16_t usWidth, uint16_t usHeight) {
    ILI9341_Write_Cmd(CMD_SetCoordinateX);
    ILI9341_Write_Data(usX >> 8);
    ILI9341_Write_Data(usX & 0xFF);
    ILI9341_Write_Data(((usX + usWidth - 1) >> 8) & 0xFF);
    ILI9341_Write_Data((usX + usWidth - 1) & 0xFF);

    ILI9341_Write_Cmd(CMD_SetCoordinateY);
    ILI9341_Write_Data(usY >> 8);
    ILI9341_Write_Data(usY & 0xFF);
    ILI9341_Write_Data(((usY + usHeight - 1) >> 8) & 0xFF);
    ILI9341_Write_Data((usY + usHeight - 1) & 0xFF);
}

void ILI9341_FillColor(uint32_t ulAmout_Point, uint16_t usColor) {
    ILI9341_Write_Cmd(CMD_SetPixel);
    for (uint32_t i = 0; i < ulAmout_Point; i++) {
        ILI9341_Write_Data(usColor);
    }
}

// Clearing paints the background colour, never the text colour.
void ILI9341_Clear(uint16_t usX, uint16_t usY, uint16_t usWidth, uint16_t usHeight) {
    ILI9341_OpenWindow(usX, usY, usWidth, usHeight);
    ILI9341_FillColor(static_cast<uint32_t>(usWidth) * usHeight, CurrentBackColor);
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

// One ASCII glyph of the current font, top-left corner at (usX, usY).  The
// tables hold 0x20..0x7E only: any other byte (control characters, a stray
// GBK byte) is drawn as the space glyph, a cell of background, so that no
// byte outside the table is ever read and the pen still advances one cell.
void ILI9341_DispChar_EN(uint16_t usX, uint16_t usY, const char cChar) {
    const uint8_t code = static_cast<uint8_t>(cChar);
    uint16_t ucRelativePositon = static_cast<uint16_t>(code - ' ');
    if (code < 0x20 || code > 0x7E) {
        ucRelativePositon = 0;
    }

    const sFONT *font = LCD_Currentfonts;
    // 16, 48 or 96 bytes for the three fonts: fits the 8 bits it is kept in.
    const uint8_t fontLength = static_cast<uint8_t>(font->Width * font->Height / 8);
    const uint8_t *Pfont = font->table + ucRelativePositon * fontLength;

    ILI9341_OpenWindow(usX, usY, font->Width, font->Height);
    ILI9341_Write_Cmd(CMD_SetPixel);

    for (uint8_t byteCount = 0; byteCount < fontLength; byteCount++) {
        const uint8_t bits = Pfont[byteCount];
        for (uint8_t mask = 0x80; mask != 0; mask >>= 1) {
            ILI9341_Write_Data((bits & mask) ? CurrentTextColor : CurrentBackColor);
        }
    }
}

// Wrapping shared by the string operations: a cell that would cross the
// right edge goes to the start of the next line, one that would cross the
// bottom edge to the top-left corner.  Both tests are strict: a cell ending
// exactly on an edge stays.
static void ili9341_wrap(uint16_t *pusX, uint16_t *pusY, uint16_t usWidth, uint16_t usHeight) {
    if (*pusX + usWidth > LCD_X_LENGTH) {
        *pusX = ILI9341_DispWindow_X_Star;
        *pusY = static_cast<uint16_t>(*pusY + usHeight);
    }
    if (*pusY + usHeight > LCD_Y_LENGTH) {
        *pusX = ILI9341_DispWindow_X_Star;
        *pusY = ILI9341_DispWindow_Y_Star;
    }
}

void ILI9341_DispString_EN(uint16_t usX, uint16_t usY, const char *pStr) {
    while (*pStr != '\0') {
        const sFONT *font = LCD_Currentfonts;
        ili9341_wrap(&usX, &usY, font->Width, font->Height);
        ILI9341_DispChar_EN(usX, usY, *pStr);
        pStr++;
        usX = static_cast<uint16_t>(usX + font->Width);
    }
}

void ILI9341_DispStringLine_EN(uint16_t line, const char *pStr) {
    ILI9341_DispString_EN(ILI9341_DispWindow_X_Star, line, pStr);
}

// One 16 x 16 Chinese glyph: window and memory write first, then the glyph
// is fetched from the serial flash and streamed row by row, each row a
// 16-bit word with its leftmost pixel in the top bit.  A glyph that could
// not be read comes back as zero bytes and draws as background.
void ILI9341_DispChar_CH(uint16_t usX, uint16_t usY, uint16_t usChar) {
    uint8_t ucBuffer[WIDTH_CH_CHAR * HEIGHT_CH_CHAR / 8];

    ILI9341_OpenWindow(usX, usY, WIDTH_CH_CHAR, HEIGHT_CH_CHAR);
    ILI9341_Write_Cmd(CMD_SetPixel);

    GetGBKCode(ucBuffer, usChar);

    for (uint8_t rowCount = 0; rowCount < HEIGHT_CH_CHAR; rowCount++) {
        const uint16_t usTemp =
            static_cast<uint16_t>((ucBuffer[rowCount * 2] << 8) | ucBuffer[rowCount * 2 + 1]);
        for (uint16_t mask = 0x8000; mask != 0; mask >>= 1) {
            ILI9341_Write_Data((usTemp & mask) ? CurrentTextColor : CurrentBackColor);
        }
    }
}

// ASCII (bytes up to 0x7E) in the current font mixed with two-byte GBK codes
// (a first byte of 0x7F or more, drawn 16 x 16).  A Chinese glyph wraps by
// its own 16-pixel size, not the font's.  A first byte directly followed by
// the terminator is an incomplete code: drawing stops there, and nothing
// past the terminator is read.
void ILI9341_DispStringLine_EN_CH(uint16_t line, const char *pStr) {
    uint16_t usX = ILI9341_DispWindow_X_Star;
    uint16_t usY = line;

    while (*pStr != '\0') {
        const uint8_t first = static_cast<uint8_t>(*pStr);
        if (first <= 0x7E) {
            const sFONT *font = LCD_Currentfonts;
            ili9341_wrap(&usX, &usY, font->Width, font->Height);
            ILI9341_DispChar_EN(usX, usY, *pStr);
            usX = static_cast<uint16_t>(usX + font->Width);
            pStr++;
        } else {
            const uint8_t second = static_cast<uint8_t>(pStr[1]);
            if (second == 0) {
                break;
            }
            ili9341_wrap(&usX, &usY, WIDTH_CH_CHAR, HEIGHT_CH_CHAR);
            ILI9341_DispChar_CH(usX, usY, static_cast<uint16_t>((first << 8) | second));
            usX = static_cast<uint16_t>(usX + WIDTH_CH_CHAR);
            pStr += 2;
        }
    }
}

}  // extern "C"
