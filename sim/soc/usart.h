// Universal synchronous/asynchronous receiver-transmitter in asynchronous
// mode, RM0008 section 27. Transmission and reception run in virtual time at
// the baud rate that BRR and the bus clock give.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "sim/base/clock.h"
#include "sim/base/device.h"
#include "sim/base/report.h"
#include "sim/soc/rcc.h"
#include "sim/soc/stm32f103.h"

namespace kestrel::sim::soc {

class Usart : public MmioDevice {
 public:
  static constexpr std::uint32_t kSr = 0x00, kDr = 0x04, kBrr = 0x08, kCr1 = 0x0C, kCr2 = 0x10,
                                 kCr3 = 0x14, kGtpr = 0x18;
  // USART_SR bits.
  static constexpr std::uint32_t kPe = 1u << 0, kFe = 1u << 1, kNe = 1u << 2, kOre = 1u << 3,
                                 kIdle = 1u << 4, kRxne = 1u << 5, kTc = 1u << 6, kTxe = 1u << 7,
                                 kLbd = 1u << 8, kCts = 1u << 9;
  // USART_CR1 bits.
  static constexpr std::uint32_t kSbk = 1u << 0, kRwu = 1u << 1, kRe = 1u << 2, kTe = 1u << 3,
                                 kIdleie = 1u << 4, kRxneie = 1u << 5, kTcie = 1u << 6,
                                 kTxeie = 1u << 7, kPeie = 1u << 8, kPs = 1u << 9, kPce = 1u << 10,
                                 kWake = 1u << 11, kM = 1u << 12, kUe = 1u << 13;

  Usart(const PeripheralSlot& slot, Reporter& reporter, const Rcc& rcc, IrqSink& irq);

  std::string name() const override { return slot_.name; }
  void reset(Cycles now) override;
  std::uint32_t read(std::uint32_t offset, unsigned size, Cycles now) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size, Cycles now) override;
  Cycles next_event() const override;
  void update(Cycles now) override;

  // Called when a character has completely left the transmit line: the
  // 8 bits of its data field as they went out (with the hardware's parity
  // bit in bit 7 for 7-bit data + parity), the baud rate it was sent at and
  // the time its last stop bit ended.
  std::function<void(std::uint8_t byte, std::uint32_t baud, Cycles at)> on_transmit;

  // A complete character arrived on the receive line at `now`. It is taken
  // if UE and RE are set; if the previous byte was not read yet the new one
  // is lost and ORE is set, as on silicon.
  void receive(std::uint8_t byte, Cycles now);

  // Current baud rate: bus clock / USARTDIV / 16 = PCLK / BRR (0 if BRR is 0).
  std::uint32_t baud() const;
  // Length of one frame (start, data, parity, stop bits) in core cycles at
  // the current settings; 0 if BRR is too small to run.
  Cycles char_time() const;
  bool irq_level() const { return irq_level_; }
  // SR as the firmware would read it, without the side effects of a read
  // (for checks from outside the firmware).
  std::uint32_t status() const { return sr(); }
  // A character waits in the data register or is being shifted out: the
  // transmitter is not empty yet.
  bool transmitting() const { return tdr_full_ || (shifting_ && !shifting_idle_); }
  // The level the transmitter puts on its TX pin at `now`: the start bit,
  // data bits LSB first and stop bits of a frame being shifted out, high
  // while it idles. Nothing while TE or UE is clear (the pin then returns to
  // its port configuration, which this model does not say).
  std::optional<bool> tx_level(Cycles now) const;

 private:
  bool clocked() const { return rcc_.enabled(slot_.bus, slot_.enable_mask); }
  bool can_transmit() const;
  void start_frame(bool idle, std::uint16_t data, Cycles start);
  void catch_up(Cycles now);
  void update_irq();
  std::uint32_t sr() const;
  std::uint32_t read_reg(std::uint32_t reg, Cycles now);
  void write_reg(std::uint32_t reg, std::uint32_t value, Cycles now);
  void write_cr1(std::uint32_t value, Cycles now);
  std::uint8_t wire_byte(std::uint16_t data) const;

  PeripheralSlot slot_;
  Reporter& reporter_;
  const Rcc& rcc_;
  IrqSink& irq_;

  std::uint32_t flags_ = 0;  // SR bits other than TXE
  std::uint32_t brr_ = 0, cr1_ = 0, cr2_ = 0, cr3_ = 0, gtpr_ = 0;

  // Transmitter: the data register (TDR) and the shift register.
  std::uint16_t tdr_ = 0;
  bool tdr_full_ = false;
  bool shifting_ = false;
  bool shifting_idle_ = false;  // the idle frame sent when TE is set
  std::uint16_t shift_data_ = 0;
  std::uint32_t shift_baud_ = 0;
  Cycles shift_end_ = 0;

  // Receiver.
  std::uint16_t rdr_ = 0;
  Cycles idle_at_ = kNever;

  // Software clear sequences: error flags seen by the last SR read (cleared
  // by the next DR read), and whether an SR read saw TC (cleared by the next
  // DR write).
  std::uint32_t seen_errors_ = 0;
  bool tc_seen_ = false;
  bool last_access_was_sr_read_ = false;

  bool irq_level_ = false;
};

}  // namespace kestrel::sim::soc
