#include "fonts.h"

extern "C" {

// ASCII8x16_Table, ASCII16x24_Table, ASCII24x32_Table (generated).
#include "fonts_tables.inc"

// Writable records, as the display code may switch between them at run time.
sFONT Font8x16 = {ASCII8x16_Table, 8, 16};
sFONT Font16x24 = {ASCII16x24_Table, 16, 24};
sFONT Font24x32 = {ASCII24x32_Table, 24, 32};

}  // extern "C"
