#include "checksum.h"

extern "C" {

uint16_t crc16_xmodem(const uint8_t *data, uint32_t count) {
    uint16_t crc = 0;
    for (uint32_t i = 0; i < count; ++i) {
        crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

uint32_t crc32_update(uint32_t crc, const uint8_t *data, uint32_t count) {
    crc = ~crc;
    for (uint32_t i = 0; i < count; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

}  // extern "C"
