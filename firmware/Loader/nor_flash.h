// Serial NOR flash on SPI1 (chip select PA4), 25-series command set:
// identification, status polling, write enable, page program, sector and
// block erase, read. Every wait is bounded: a flash that does not answer or
// stays busy gives an error, never a hang.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NOR_PAGE_SIZE   256u
#define NOR_SECTOR_SIZE 4096u
#define NOR_BLOCK_SIZE  65536u

typedef enum {
    NOR_OK = 0,
    NOR_SPI_TIMEOUT,   // SPI1 did not move a byte: the bus is dead
    NOR_BUSY_TIMEOUT,  // the part stayed busy past the operation's longest time
    NOR_NOT_ENABLED,   // write enable did not set the WEL bit
} nor_result_e;

typedef struct {
    uint8_t manufacturer, type, capacity;  // JEDEC ID (0x9F)
} nor_id_s;

void nor_init(void);
nor_result_e nor_read_id(nor_id_s *id);
// Bytes the part holds according to its JEDEC capacity code (2^code), 0 when
// the code is not one of a serial NOR flash (64 KiB .. 256 MiB).
uint32_t nor_capacity(const nor_id_s *id);

nor_result_e nor_read(uint32_t address, uint8_t *data, uint32_t count);
// Programs `count` bytes (1 .. NOR_PAGE_SIZE, all in one page) and waits
// until the part is done.
nor_result_e nor_program_page(uint32_t address, const uint8_t *data, uint32_t count);
// Erases the 4 KiB sector or the 64 KiB block holding `address` and waits
// until the part is done.
nor_result_e nor_erase_sector(uint32_t address);
nor_result_e nor_erase_block(uint32_t address);

const char *nor_result_text(nor_result_e result);

#ifdef __cplusplus
}
#endif
