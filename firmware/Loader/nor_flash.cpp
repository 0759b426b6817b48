#include "nor_flash.h"

#include "board_io.h"
#include "board_pins.h"

namespace {

constexpr uint8_t kReadData = 0x03, kPageProgram = 0x02, kSectorErase = 0x20, kBlockErase = 0xD8,
                  kWriteEnable = 0x06, kReadStatus = 0x05, kJedecId = 0x9F;
constexpr uint8_t kStatusBusy = 0x01, kStatusWel = 0x02;

// Polls of one SPI flag before giving up: a byte takes 0.44 us at 18 MHz,
// far less than this many register reads.
constexpr uint32_t kSpiPollBudget = 0x1000;

// Longest busy times in the data sheets of this family (page program 3 ms,
// sector erase 400 ms, 64 KiB block erase 2 s), with a margin.
constexpr uint32_t kProgramLimitMs = 10, kSectorEraseLimitMs = 1000, kBlockEraseLimitMs = 4000;

bool g_spi_failed;

void select(void) { GPIO_ResetBits(BOARD_FLASH_PORT, BOARD_FLASH_CS_PIN); }
void deselect(void) { GPIO_SetBits(BOARD_FLASH_PORT, BOARD_FLASH_CS_PIN); }

uint8_t exchange(uint8_t out) {
    uint32_t budget = kSpiPollBudget;
    while (SPI_I2S_GetFlagStatus(BOARD_FLASH_SPI, SPI_I2S_FLAG_TXE) == RESET) {
        if (budget-- == 0) {
            g_spi_failed = true;
            return 0;
        }
    }
    SPI_I2S_SendData(BOARD_FLASH_SPI, out);
    budget = kSpiPollBudget;
    while (SPI_I2S_GetFlagStatus(BOARD_FLASH_SPI, SPI_I2S_FLAG_RXNE) == RESET) {
        if (budget-- == 0) {
            g_spi_failed = true;
            return 0;
        }
    }
    return static_cast<uint8_t>(SPI_I2S_ReceiveData(BOARD_FLASH_SPI));
}

void send_address(uint8_t command, uint32_t address) {
    exchange(command);
    exchange(static_cast<uint8_t>(address >> 16));
    exchange(static_cast<uint8_t>(address >> 8));
    exchange(static_cast<uint8_t>(address));
}

uint8_t read_status(void) {
    select();
    exchange(kReadStatus);
    uint8_t s = exchange(0xFF);
    deselect();
    return s;
}

// Polls the status until BUSY clears. A page program (under a millisecond)
// is polled back to back; an erase (tens of milliseconds) once a tick.
nor_result_e wait_ready(uint32_t limit_ms) {
    const uint32_t start = loader_millis();
    for (;;) {
        uint8_t s = read_status();
        if (g_spi_failed) return NOR_SPI_TIMEOUT;
        if (!(s & kStatusBusy)) return NOR_OK;
        if (loader_millis() - start > limit_ms) return NOR_BUSY_TIMEOUT;
        if (limit_ms > kProgramLimitMs) loader_wait_tick();
    }
}

nor_result_e write_enable(void) {
    select();
    exchange(kWriteEnable);
    deselect();
    uint8_t s = read_status();
    if (g_spi_failed) return NOR_SPI_TIMEOUT;
    return (s & kStatusWel) ? NOR_OK : NOR_NOT_ENABLED;
}

nor_result_e erase(uint8_t command, uint32_t address, uint32_t limit_ms) {
    g_spi_failed = false;
    nor_result_e r = write_enable();
    if (r != NOR_OK) return r;
    select();
    send_address(command, address);
    deselect();
    if (g_spi_failed) return NOR_SPI_TIMEOUT;
    return wait_ready(limit_ms);
}

}  // namespace

extern "C" {

void nor_init(void) {
    RCC_APB2PeriphClockCmd(BOARD_FLASH_GPIO_CLK | BOARD_FLASH_SPI_CLK, ENABLE);
    GPIO_InitTypeDef gpio;
    gpio.GPIO_Speed = GPIO_Speed_50MHz;
    gpio.GPIO_Mode = GPIO_Mode_Out_PP;
    gpio.GPIO_Pin = BOARD_FLASH_CS_PIN;
    GPIO_Init(BOARD_FLASH_PORT, &gpio);
    deselect();
    // SCK and MOSI driven by SPI1; MISO an input (RM0008 table 25).
    gpio.GPIO_Mode = GPIO_Mode_AF_PP;
    gpio.GPIO_Pin = BOARD_FLASH_SCK_PIN | BOARD_FLASH_MOSI_PIN;
    GPIO_Init(BOARD_FLASH_PORT, &gpio);
    gpio.GPIO_Mode = GPIO_Mode_IN_FLOATING;
    gpio.GPIO_Pin = BOARD_FLASH_MISO_PIN;
    GPIO_Init(BOARD_FLASH_PORT, &gpio);

    // Mode 3, 8 bits MSB first, 72 MHz / 4 = 18 MHz, software NSS.
    SPI_InitTypeDef spi;
    spi.SPI_Direction = SPI_Direction_2Lines_FullDuplex;
    spi.SPI_Mode = SPI_Mode_Master;
    spi.SPI_DataSize = SPI_DataSize_8b;
    spi.SPI_CPOL = SPI_CPOL_High;
    spi.SPI_CPHA = SPI_CPHA_2Edge;
    spi.SPI_NSS = SPI_NSS_Soft;
    spi.SPI_BaudRatePrescaler = SPI_BaudRatePrescaler_4;
    spi.SPI_FirstBit = SPI_FirstBit_MSB;
    spi.SPI_CRCPolynomial = 7;
    SPI_Init(BOARD_FLASH_SPI, &spi);
    SPI_Cmd(BOARD_FLASH_SPI, ENABLE);
}

nor_result_e nor_read_id(nor_id_s *id) {
    g_spi_failed = false;
    select();
    exchange(kJedecId);
    id->manufacturer = exchange(0xFF);
    id->type = exchange(0xFF);
    id->capacity = exchange(0xFF);
    deselect();
    return g_spi_failed ? NOR_SPI_TIMEOUT : NOR_OK;
}

uint32_t nor_capacity(const nor_id_s *id) {
    if (id->capacity < 16 || id->capacity > 28) return 0;
    return 1u << id->capacity;
}

nor_result_e nor_read(uint32_t address, uint8_t *data, uint32_t count) {
    g_spi_failed = false;
    select();
    send_address(kReadData, address);
    for (uint32_t i = 0; i < count; ++i) data[i] = exchange(0xFF);
    deselect();
    return g_spi_failed ? NOR_SPI_TIMEOUT : NOR_OK;
}

nor_result_e nor_program_page(uint32_t address, const uint8_t *data, uint32_t count) {
    g_spi_failed = false;
    nor_result_e r = write_enable();
    if (r != NOR_OK) return r;
    select();
    send_address(kPageProgram, address);
    for (uint32_t i = 0; i < count; ++i) exchange(data[i]);
    deselect();
    if (g_spi_failed) return NOR_SPI_TIMEOUT;
    return wait_ready(kProgramLimitMs);
}

nor_result_e nor_erase_sector(uint32_t address) { return erase(kSectorErase, address, kSectorEraseLimitMs); }
nor_result_e nor_erase_block(uint32_t address) { return erase(kBlockErase, address, kBlockEraseLimitMs); }

const char *nor_result_text(nor_result_e result) {
    switch (result) {
        case NOR_OK: return "ok";
        case NOR_SPI_TIMEOUT: return "SPI1 moved no byte (dead bus)";
        case NOR_BUSY_TIMEOUT: return "the flash stayed busy too long";
        case NOR_NOT_ENABLED: return "write enable was not taken (WEL stayed 0)";
    }
    return "?";
}

}  // extern "C"
