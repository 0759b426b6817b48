// The two checks of a glyph-image load: CRC-16 of each YMODEM block
// (polynomial 0x1021, initial 0, as XMODEM-CRC defines it) and CRC-32 of the
// whole image (the zlib/gzip CRC: reflected polynomial 0xEDB88320, initial
// and final XOR 0xFFFFFFFF).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint16_t crc16_xmodem(const uint8_t *data, uint32_t count);
// Continues `crc` (0 to start) over `count` more bytes.
uint32_t crc32_update(uint32_t crc, const uint8_t *data, uint32_t count);

#ifdef __cplusplus
}
#endif
