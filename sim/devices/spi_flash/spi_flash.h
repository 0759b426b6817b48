// Serial NOR flash on SPI1, seen byte by byte: the SPI1 model calls
// exchange() once per transferred byte, and the GPIO model drives the chip
// select through chip_select().
//
// The part is a 64-Mbit (8 MiB) device of the common 25-series command set,
// JEDEC ID EF 40 17: big enough for the glyph store, which ends at
// 0x183000 + 94 * 94 * 32. Addresses are 24 bits; the part decodes only the
// low 23, so a read that runs past the last byte wraps to address 0, as on
// silicon.
//
// Modelled commands: Read Data (0x03), Fast Read (0x0B), JEDEC ID (0x9F),
// Manufacturer/Device ID (0x90), Read Status Register 1/2 (0x05/0x35),
// Write Enable/Disable (0x06/0x04, the WEL bit only), Power-down (0xB9) and
// Release Power-down / Device ID (0xAB). Program and erase commands are not
// modelled: they are reported and leave the contents unchanged. Anything
// else is reported as an unknown command and the part stays silent until
// chip select rises.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "sim/base/clock.h"
#include "sim/base/pins.h"
#include "sim/base/report.h"

namespace kestrel::sim {

// One chip-select period.
struct SpiTransaction {
  Cycles start = 0;            // chip select fell
  Cycles end = 0;              // chip select rose
  bool has_command = false;    // at least one byte was clocked
  std::uint8_t command = 0;
  unsigned address_bytes = 0;  // address bytes received (3 for a complete read)
  std::uint32_t address = 0;   // as far as received
  std::uint32_t data_bytes = 0;  // bytes clocked after command, address and dummy
};

// "0x03 READ @0x183000 32 bytes" style text.
std::string format_spi_transaction(const SpiTransaction& t);

class SpiFlash {
 public:
  static constexpr std::size_t kDefaultSize = 8u << 20;
  static constexpr std::uint8_t kJedecManufacturer = 0xEF;
  static constexpr std::uint8_t kJedecType = 0x40;
  static constexpr std::uint8_t kJedecCapacity = 0x17;  // 2^23 bytes

  explicit SpiFlash(Reporter& reporter);
  SpiFlash(const SpiFlash&) = delete;
  SpiFlash& operator=(const SpiFlash&) = delete;

  // One byte each way. While chip select is high the part does not drive
  // MISO; the line then reads 0xFF (pulled up on the board).
  std::uint8_t exchange(std::uint8_t mosi);

  // CS (PA4 on the board), active low. A floating pin counts as deselected
  // (the board pulls CS up).
  PinNet& chip_select() { return cs_net_; }

  // Contents from a file, placed at address 0; bytes beyond the file are
  // erased (0xFF). Throws std::runtime_error for a missing or unreadable
  // file or one larger than the part.
  void load_image(const std::string& path);
  // Same from memory.
  void load_bytes(const std::vector<std::uint8_t>& bytes);
  std::size_t image_size() const { return image_size_; }

  // Fault: the part reads as freshly erased (every byte 0xFF). The loaded
  // contents come back when the fault is cleared.
  void set_erased(bool erased) { erased_ = erased; }
  bool erased() const { return erased_; }

  bool selected() const { return selected_; }
  bool powered_down() const { return powered_down_; }
  std::uint8_t status() const { return status1_; }
  std::size_t size() const { return memory_.size(); }

  // Transaction log, one entry per chip-select period. Off by default; a
  // sink, when set, receives each transaction as chip select rises.
  void enable_log(bool on) { log_enabled_ = on; }
  const std::vector<SpiTransaction>& log() const { return log_; }
  void clear_log() { log_.clear(); }
  void set_log_sink(std::function<void(const SpiTransaction&)> sink) { sink_ = std::move(sink); }

 private:
  class CsNet : public PinNet {
   public:
    explicit CsNet(SpiFlash& owner) : owner_(owner) {}
    void mcu_drive_changed(PinDrive drive, Cycles now) override;
    bool level(Cycles now) const override;

   private:
    SpiFlash& owner_;
    bool low_ = false;
  };

  enum class Phase : std::uint8_t { Command, Address, Dummy, Data, Ignore };

  void select(Cycles now);
  void deselect(Cycles now);
  void begin_command(std::uint8_t cmd);
  std::uint8_t data_byte();
  std::uint8_t read_memory();

  Reporter& reporter_;
  CsNet cs_net_;
  std::vector<std::uint8_t> memory_;
  std::size_t image_size_ = 0;
  bool erased_ = false;

  bool selected_ = false;
  bool powered_down_ = false;
  bool release_on_deselect_ = false;
  bool power_down_on_deselect_ = false;
  std::uint8_t status1_ = 0;  // BUSY 0, WEL bit 1
  Phase phase_ = Phase::Command;
  std::uint8_t cmd_ = 0;
  unsigned address_needed_ = 0;
  unsigned dummy_needed_ = 0;
  std::uint32_t address_ = 0;
  std::uint32_t data_index_ = 0;

  bool log_enabled_ = false;
  SpiTransaction current_;
  std::vector<SpiTransaction> log_;
  std::function<void(const SpiTransaction&)> sink_;
};

}  // namespace kestrel::sim
