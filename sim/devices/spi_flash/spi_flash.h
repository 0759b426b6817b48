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
// Write Enable/Disable (0x06/0x04), Page Program (0x02), Sector Erase (0x20,
// 4 KiB), Block Erase (0x52, 32 KiB; 0xD8, 64 KiB), Chip Erase (0x60/0xC7),
// Power-down (0xB9) and Release Power-down / Device ID (0xAB).
//
// Programming and erasing follow the part's rules:
// - Page Program and the erases need the write enable latch (WEL) set by
//   0x06; without it they are ignored (and reported). WEL clears when the
//   operation finishes, and on 0x04.
// - An operation starts when chip select rises, and only if it rises on a
//   complete instruction: the three address bytes (and, for Page Program, at
//   least one data byte); an erase with bytes after its address, or a chip
//   erase with any byte after the instruction, is not carried out.
// - Page Program writes within one 256-byte page: the column address wraps
//   from the end of the page to its start, and of more than 256 data bytes
//   only the last 256 are programmed. Programming only clears bits (new =
//   old AND data); only an erase sets them back to 1.
// - While an operation runs, status register bit 0 (BUSY, write in progress)
//   is set, and the part ignores every instruction but the status reads:
//   such an instruction is reported (a read gets 0xFF, since the part does
//   not drive MISO).
//
// Busy times are the typical figures of the AC characteristics in the data
// sheets of 64-Mbit parts of this family (maximum in brackets): page program
// 0.7 ms (3 ms), 4 KiB sector erase 45 ms (400 ms), 32 KiB block erase
// 120 ms (1.6 s), 64 KiB block erase 150 ms (2 s), chip erase 20 s (100 s).
// The model always takes the typical time; set_timing() changes them.
//
// Not modelled (reported as such): Write Status Register and the block
// protection bits, program/erase suspend, the security registers, dual and
// quad reads. Anything else is reported as an unknown command and the part
// stays silent until chip select rises.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "sim/base/clock.h"
#include "sim/base/pins.h"
#include "sim/base/report.h"
#include "sim/base/timing_check.h"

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
  static constexpr std::uint32_t kPageSize = 256;
  static constexpr std::uint8_t kStatusBusy = 0x01, kStatusWel = 0x02;  // status register 1

  // How long each operation keeps the part busy.
  struct Timing {
    Cycles page_program = cycles_from_us(700);
    Cycles sector_erase = cycles_from_ms(45);
    Cycles block_erase_32k = cycles_from_ms(120);
    Cycles block_erase_64k = cycles_from_ms(150);
    Cycles chip_erase = cycles_from_ms(20000);
  };

  explicit SpiFlash(Reporter& reporter);
  SpiFlash(const SpiFlash&) = delete;
  SpiFlash& operator=(const SpiFlash&) = delete;

  // One byte each way, its last clock edge at board time `now`. While chip
  // select is high the part does not drive MISO; the line then reads 0xFF
  // (pulled up on the board).
  std::uint8_t exchange(std::uint8_t mosi, Cycles now);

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

  // Fault, not silicon behaviour as such: the byte at `address` no longer
  // programs (a worn-out cell); its bits stay as they are. An erase still
  // sets them to 1.
  void set_unprogrammable(std::uint32_t address) { unprogrammable_.push_back(address % memory_.size()); }

  void set_timing(const Timing& timing) { timing_ = timing; }
  const Timing& timing() const { return timing_; }

  bool selected() const { return selected_; }
  bool powered_down() const { return powered_down_; }
  // Status register 1 as a status read would return it now.
  std::uint8_t status(Cycles now) const;
  // When the operation in progress ends (0 when none has ever run).
  Cycles busy_until() const { return busy_until_; }
  std::size_t size() const { return memory_.size(); }
  // What the part holds (the erased fault aside).
  const std::vector<std::uint8_t>& contents() const { return memory_; }
  // Writes the contents up to the last byte that is not erased (0xFF): what
  // load_image() reads back as the same flash. Throws std::runtime_error
  // naming the file and the reason when it cannot be written in full.
  void save_image(const std::string& path) const;

  // Transaction log, one entry per chip-select period. Off by default; a
  // sink, when set, receives each transaction as chip select rises.
  void enable_log(bool on) { log_enabled_ = on; }
  const std::vector<SpiTransaction>& log() const { return log_; }
  void clear_log() { log_.clear(); }
  void set_log_sink(std::function<void(const SpiTransaction&)> sink) { sink_ = std::move(sink); }

  // Data-sheet timing (AC electrical characteristics of the 64-Mbit parts of
  // this family at 2.7-3.6 V): the clock for Read Data (0x03) at most 50 MHz
  // (fR), for every other instruction 104 MHz (FR); chip select high at
  // least 10 ns between instructions (tSHSL1), 50 ns after a program or
  // erase has started (tSHSL2, before the status reads that follow it);
  // while busy, only the status reads. Checked when set_timing_checks() is
  // given a checker; `sck_hz` tells the clock the bus runs at.
  static constexpr double kReadDataMaxHz = 50e6, kMaxHz = 104e6, kDeselectNs = 10, kDeselectWhileBusyNs = 50;
  void set_timing_checks(TimingChecks* checks, std::function<std::uint32_t()> sck_hz);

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
  void begin_command(std::uint8_t cmd, Cycles now);
  std::uint8_t data_byte(Cycles now);
  std::uint8_t read_memory();
  bool busy(Cycles now) const { return now < busy_until_; }
  // Clears WEL once the operation in progress has finished.
  void settle(Cycles now);
  // The program or erase the chip-select period asked for, as chip select rises.
  void execute_write(Cycles now);
  void start_busy(Cycles now, Cycles duration, const char* what);
  void check_command_timing(std::uint8_t cmd, Cycles now);

  Reporter& reporter_;
  CsNet cs_net_;
  std::vector<std::uint8_t> memory_;
  std::size_t image_size_ = 0;
  bool erased_ = false;

  bool selected_ = false;
  bool powered_down_ = false;
  bool release_on_deselect_ = false;
  bool power_down_on_deselect_ = false;
  std::uint8_t status1_ = 0;  // WEL (bit 1); BUSY (bit 0) follows busy_until_
  Timing timing_;
  Cycles busy_until_ = 0;
  const char* busy_what_ = "";
  // Page Program: the page's data latches, as last written in this period.
  std::vector<std::uint8_t> page_buffer_ = std::vector<std::uint8_t>(kPageSize, 0xFF);
  std::vector<bool> page_loaded_ = std::vector<bool>(kPageSize, false);
  std::vector<std::uint32_t> unprogrammable_;
  Phase phase_ = Phase::Command;
  std::uint8_t cmd_ = 0;
  unsigned address_needed_ = 0;
  unsigned dummy_needed_ = 0;
  std::uint32_t address_ = 0;
  std::uint32_t data_index_ = 0;
  std::uint8_t mosi_ = 0;  // the data byte being clocked in

  bool log_enabled_ = false;
  SpiTransaction current_;
  std::vector<SpiTransaction> log_;
  std::function<void(const SpiTransaction&)> sink_;

  TimingChecks* checks_ = nullptr;
  std::function<std::uint32_t()> sck_hz_;
  bool deselected_once_ = false;
  Cycles deselected_at_ = 0;
  double deselect_min_ns_ = kDeselectNs;  // for the deselect under way
};

}  // namespace kestrel::sim
