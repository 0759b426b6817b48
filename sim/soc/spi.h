// Serial peripheral interface, RM0008 section 25, as a full-duplex master:
// each frame written to DR is shifted out at the prescaled bus clock while
// the device's answer is shifted in. Slave, simplex, bidirectional, CRC and
// I2S modes are not modelled and are reported when selected.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sim/base/clock.h"
#include "sim/base/device.h"
#include "sim/base/report.h"
#include "sim/soc/rcc.h"
#include "sim/soc/stm32f103.h"

namespace kestrel::sim::soc {

// The line format as the devices on the bus see it.
struct SpiFormat {
  bool enabled = false;  // SPE and MSTR set
  bool cpol = false, cpha = false;
  bool lsb_first = false;
  unsigned frame_bits = 8;  // 8 or 16 (DFF)
  std::uint32_t sck_hz = 0;
  unsigned mode() const { return (cpol ? 2u : 0u) | (cpha ? 1u : 0u); }
};

class Spi : public MmioDevice {
 public:
  static constexpr std::uint32_t kCr1 = 0x00, kCr2 = 0x04, kSr = 0x08, kDr = 0x0C, kCrcpr = 0x10,
                                 kRxcrcr = 0x14, kTxcrcr = 0x18, kI2scfgr = 0x1C, kI2spr = 0x20;
  // SPI_SR bits.
  static constexpr std::uint32_t kRxne = 1u << 0, kTxe = 1u << 1, kChside = 1u << 2, kUdr = 1u << 3,
                                 kCrcerr = 1u << 4, kModf = 1u << 5, kOvr = 1u << 6, kBsy = 1u << 7;
  // SPI_CR1 bits.
  static constexpr std::uint32_t kCpha = 1u << 0, kCpol = 1u << 1, kMstr = 1u << 2, kBrShift = 3,
                                 kSpe = 1u << 6, kLsbFirst = 1u << 7, kSsi = 1u << 8, kSsm = 1u << 9,
                                 kRxOnly = 1u << 10, kDff = 1u << 11, kCrcNext = 1u << 12,
                                 kCrcEn = 1u << 13, kBidiOe = 1u << 14, kBidiMode = 1u << 15;
  // SPI_CR2 bits.
  static constexpr std::uint32_t kRxDmaEn = 1u << 0, kTxDmaEn = 1u << 1, kSsoe = 1u << 2,
                                 kErrie = 1u << 5, kRxneie = 1u << 6, kTxeie = 1u << 7;

  Spi(const PeripheralSlot& slot, Reporter& reporter, const Rcc& rcc, IrqSink& irq);

  std::string name() const override { return slot_.name; }
  void reset(Cycles now) override;
  std::uint32_t read(std::uint32_t offset, unsigned size, Cycles now) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size, Cycles now) override;
  Cycles next_event() const override;
  void update(Cycles now) override;

  // The device on the bus: given the byte on MOSI (most significant bit
  // first as it appeared on the wire), returns the byte it put on MISO.
  // Called when the model completes the frame, with that board time (at or
  // after the byte's last clock edge). A 16-bit frame is two calls, first
  // byte first. Without a device MISO reads 0xFF.
  std::function<std::uint8_t(std::uint8_t mosi, Cycles at)> exchange;

  // Level of the NSS pin at `now`, used in hardware NSS mode (SSM = 0)
  // without SSOE to detect a mode fault. The board connects it to the pin's input.
  std::function<bool(Cycles now)> nss_input;

  // Fault injection, not silicon behaviour: a dead bus from `now` on. TXE
  // reads clear and never rises again, and DR writes are dropped. A frame
  // already in the shift register still completes.
  void set_dead(bool dead, Cycles now);

  SpiFormat format() const;
  // Core cycles one frame takes at the current settings.
  Cycles frame_time() const;
  bool irq_level() const { return irq_level_; }

 private:
  bool clocked() const { return rcc_.enabled(slot_.bus, slot_.enable_mask); }
  bool running() const;
  void try_start(Cycles start);
  void catch_up(Cycles now);
  void check_mode_fault(Cycles now);
  void update_irq();
  std::uint32_t sr() const;
  std::uint32_t read_reg(std::uint32_t reg);
  void write_reg(std::uint32_t reg, std::uint32_t value, Cycles now);
  void write_cr1(std::uint32_t value, Cycles now);
  std::uint16_t shift_frame(std::uint16_t out, Cycles at);

  PeripheralSlot slot_;
  Reporter& reporter_;
  const Rcc& rcc_;
  IrqSink& irq_;

  std::uint32_t cr1_ = 0, cr2_ = 0, crcpr_ = 0, i2scfgr_ = 0, i2spr_ = 0;
  std::uint32_t flags_ = 0;  // RXNE and the error flags
  std::uint16_t txbuf_ = 0, rxbuf_ = 0;
  bool txbuf_full_ = false;
  bool shifting_ = false;
  std::uint16_t shift_data_ = 0;
  Cycles shift_end_ = 0;
  bool dead_ = false;
  // Clear sequences: DR read then SR read clears OVR; SR access then CR1
  // write clears MODF.
  bool ovr_dr_read_ = false;
  bool modf_sr_seen_ = false;
  bool irq_level_ = false;
};

}  // namespace kestrel::sim::soc
