#include "console.h"

extern "C" {

int fputc(int ch, FILE *f) {
    (void)f;
    console_putc(static_cast<uint8_t>(ch));
    return ch;
}

}  // extern "C"
