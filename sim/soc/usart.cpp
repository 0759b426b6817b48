#include "sim/soc/usart.h"

#include <bit>

#include "sim/soc/regaccess.h"

namespace kestrel::sim::soc {

namespace {
constexpr std::uint32_t kCr1Mask = 0x3FFFu;
// Send break, mute mode and its wake-up method are not modelled.
constexpr std::uint32_t kCr1Unmodelled = Usart::kSbk | Usart::kRwu | Usart::kWake;
// CR2: STOP is 13:12. LIN mode, the synchronous clock output and LIN break
// detection are not modelled; ADD (3:0) only matters in mute mode.
constexpr std::uint32_t kStopShift = 12;
constexpr std::uint32_t kCr2Mask = 0x7F6Fu;
constexpr std::uint32_t kCr2Unmodelled = (1u << 14) | (0x7u << 8) | (1u << 6) | (1u << 5);
// CR3: error interrupt, IrDA, half-duplex, smartcard, DMA and hardware flow
// control: none is modelled.
constexpr std::uint32_t kCr3Mask = 0x7FFu;
constexpr std::uint32_t kErrorFlags = Usart::kPe | Usart::kFe | Usart::kNe | Usart::kOre | Usart::kIdle;
// SR bits software clears by writing 0 (rc_w0); the others are read-only.
constexpr std::uint32_t kSrClearable = Usart::kCts | Usart::kLbd | Usart::kTc | Usart::kRxne;
}  // namespace

Usart::Usart(const PeripheralSlot& slot, Reporter& reporter, const Rcc& rcc, IrqSink& irq)
    : slot_(slot), reporter_(reporter), rcc_(rcc), irq_(irq) {
  reset(0);
}

void Usart::reset(Cycles) {
  flags_ = kTc;  // SR resets to 0x00C0: TXE and TC set
  brr_ = cr1_ = cr2_ = cr3_ = gtpr_ = 0;
  tdr_ = 0;
  tdr_full_ = false;
  shifting_ = shifting_idle_ = false;
  shift_data_ = 0;
  shift_baud_ = 0;
  shift_end_ = 0;
  rdr_ = 0;
  idle_at_ = kNever;
  seen_errors_ = 0;
  tc_seen_ = false;
  last_access_was_sr_read_ = false;
  irq_level_ = false;
  irq_.set_irq_level(slot_.irq, false);
  reschedule();
}

std::uint32_t Usart::baud() const {
  if (brr_ == 0) return 0;
  std::uint64_t pclk = rcc_.pclk_hz(slot_.bus);
  return static_cast<std::uint32_t>((pclk + brr_ / 2) / brr_);
}

Cycles Usart::char_time() const {
  // USARTDIV = BRR / 16 must be at least 1.
  if (brr_ < 16) return 0;
  static constexpr unsigned kStopHalfBits[4] = {2, 1, 4, 3};  // 1, 0.5, 2, 1.5 stop bits
  std::uint64_t half_bits = 2 * (1 + ((cr1_ & kM) ? 9 : 8)) + kStopHalfBits[(cr2_ >> kStopShift) & 3u];
  // One bit lasts BRR cycles of the bus clock; convert to core cycles.
  std::uint64_t pclk = rcc_.pclk_hz(slot_.bus);
  std::uint64_t num = half_bits * brr_ * kCoreHz;
  std::uint64_t den = 2 * pclk;
  return (num + den / 2) / den;
}

bool Usart::can_transmit() const {
  return (cr1_ & kUe) && (cr1_ & kTe) && clocked() && char_time() > 0;
}

std::uint8_t Usart::wire_byte(std::uint16_t data) const {
  if ((cr1_ & kPce) && !(cr1_ & kM)) {
    // 7 data bits and the parity bit in bit 7 (even: PS = 0).
    unsigned ones = std::popcount(static_cast<unsigned>(data & 0x7Fu));
    unsigned parity = (ones & 1u) ^ ((cr1_ & kPs) ? 1u : 0u);
    return static_cast<std::uint8_t>((data & 0x7Fu) | (parity << 7));
  }
  return static_cast<std::uint8_t>(data & 0xFFu);
}

void Usart::start_frame(bool idle, std::uint16_t data, Cycles start) {
  shifting_ = true;
  shifting_idle_ = idle;
  shift_data_ = data;
  shift_baud_ = baud();
  shift_end_ = start + char_time();
}

std::optional<bool> Usart::tx_level(Cycles now) const {
  if (!(cr1_ & kUe) || !(cr1_ & kTe)) return std::nullopt;
  // A frame whose end has passed but that no access caught up with yet has
  // left the line idle.
  if (!shifting_ || shifting_idle_ || now >= shift_end_ || shift_baud_ == 0) return true;
  // Taken with the settings as they are now (the firmware does not change
  // them mid-frame).
  Cycles length = char_time();
  Cycles start = shift_end_ >= length ? shift_end_ - length : 0;
  if (now < start) return true;
  std::uint64_t bit = (now - start) * shift_baud_ / kCoreHz;
  unsigned data_bits = (cr1_ & kM) ? 9 : 8;
  std::uint32_t data = (cr1_ & kM) ? (shift_data_ & 0x1FFu) : wire_byte(shift_data_);
  if (bit == 0) return false;                        // start bit
  if (bit <= data_bits) return (data >> (bit - 1)) & 1u;  // LSB first
  return true;                                       // stop bits
}

void Usart::catch_up(Cycles now) {
  while (shifting_ && shift_end_ <= now) {
    Cycles end = shift_end_;
    shifting_ = false;
    // Deviation: a frame in flight when UE or the bus clock goes off still
    // completes (silicon completes it on UE = 0 too, but stops it with the
    // clock).
    if (!shifting_idle_ && on_transmit) on_transmit(wire_byte(shift_data_), shift_baud_, end);
    if (tdr_full_ && can_transmit()) {
      // The next character enters the shift register as soon as it is free;
      // TXE rises at that moment.
      tdr_full_ = false;
      start_frame(false, tdr_, end);
    } else if (!tdr_full_) {
      flags_ |= kTc;  // last frame ended with nothing waiting
    }
  }
  if (idle_at_ <= now) {
    flags_ |= kIdle;
    idle_at_ = kNever;
  }
  update_irq();
}

Cycles Usart::next_event() const {
  return std::min(shifting_ ? shift_end_ : kNever, idle_at_);
}

void Usart::update(Cycles now) { catch_up(now); }

void Usart::update_irq() {
  std::uint32_t s = sr();
  bool level = ((s & kRxne) && (cr1_ & kRxneie)) || ((s & kOre) && (cr1_ & kRxneie)) ||
               ((s & kTxe) && (cr1_ & kTxeie)) || ((s & kTc) && (cr1_ & kTcie)) ||
               ((s & kIdle) && (cr1_ & kIdleie)) || ((s & kPe) && (cr1_ & kPeie));
  if (level != irq_level_) {
    irq_level_ = level;
    irq_.set_irq_level(slot_.irq, level);
  }
}

std::uint32_t Usart::sr() const { return flags_ | (tdr_full_ ? 0 : kTxe); }

void Usart::receive(std::uint8_t byte, Cycles now) {
  catch_up(now);
  if (!clocked() || !(cr1_ & kUe) || !(cr1_ & kRe)) {
    reporter_.report(name(), "rx-off", "byte " + hex(byte, 2) + " received with the receiver off (clock, UE or RE): lost");
    return;
  }
  if (flags_ & kRxne) {
    flags_ |= kOre;  // the data register still holds the previous byte; the new one is lost
    reporter_.report(name(), "overrun",
                     "overrun: byte " + hex(byte, 2) + " lost, the previous byte was not read from DR in time");
  } else {
    rdr_ = byte;
    flags_ |= kRxne;
  }
  // IDLE: the line stays idle for one frame after this character.
  Cycles frame = char_time();
  idle_at_ = frame ? now + frame : kNever;
  update_irq();
  reschedule();
}

std::uint32_t Usart::read(std::uint32_t offset, unsigned size, Cycles now) {
  if (!access_aligned(reporter_, *this, offset, size)) return 0;
  std::uint32_t reg = offset & ~3u;
  if (!clocked()) {
    reporter_.report(name(), "clock-off-read",
                     name() + " read at offset " + hex(reg, 3) + " with its clock off: reads 0");
    return 0;
  }
  Cycles told = next_event();
  catch_up(now);
  std::uint32_t v = read_reg(reg, now);
  update_irq();
  if (next_event() != told) reschedule();  // most reads are status polls that move nothing
  return read_lanes(v, offset, size);
}

std::uint32_t Usart::read_reg(std::uint32_t reg, Cycles now) {
  (void)now;
  bool repeated_sr = last_access_was_sr_read_;
  last_access_was_sr_read_ = reg == kSr;
  switch (reg) {
    case kSr: {
      std::uint32_t s = sr();
      seen_errors_ = s & kErrorFlags;
      tc_seen_ = (s & kTc) != 0;
      // The firmware polls these flags; let the CPU jump to their change.
      if (!(s & kTxe) && shifting_ && can_transmit()) {
        flag_changes_at(shift_end_);
      } else if ((s & kTxe) && !(s & kTc) && shifting_ && repeated_sr) {
        // TXE is set and only TC is pending. A single read might be a TXE
        // poll that is about to write again, so only a repeated SR read
        // counts as waiting for TC.
        flag_changes_at(shift_end_);
      } else if (!(s & kRxne) && (cr1_ & kUe) && (cr1_ & kRe) && repeated_sr) {
        // Waiting for a received byte: only a byte arriving sets RXNE, and
        // the CPU knows when the next one comes (and any other event that
        // may end the wait), so it may jump to the earliest of those.
        flag_changes_at(kUnchanging);
      }
      return s;
    }
    case kDr: {
      std::uint32_t v = rdr_;
      flags_ &= ~kRxne;
      // SR read followed by DR read clears the error flags the SR read saw.
      flags_ &= ~seen_errors_;
      seen_errors_ = 0;
      return v;
    }
    case kBrr:
      return brr_;
    case kCr1:
      return cr1_;
    case kCr2:
      return cr2_;
    case kCr3:
      return cr3_;
    case kGtpr:
      return gtpr_;
    default:
      report_unmodelled(reporter_, name(), "read", reg, 0, "reserved register");
      return 0;
  }
}

void Usart::write(std::uint32_t offset, std::uint32_t value, unsigned size, Cycles now) {
  if (!access_aligned(reporter_, *this, offset, size)) return;
  std::uint32_t reg = offset & ~3u;
  std::uint32_t v = apb_widen(value, size);  // the USARTs sit on APB buses
  if (!clocked()) {
    reporter_.report(name(), reg == kDr ? "clock-off-dr" : "clock-off-write",
                     name() + " write " + hex(v) + " at offset " + hex(reg, 3) +
                         " with its clock off (RCC enable bit clear): ignored" +
                         (reg == kDr ? ", nothing is sent" : ""));
    return;
  }
  catch_up(now);
  last_access_was_sr_read_ = false;
  write_reg(reg, v, now);
  update_irq();
  reschedule();
}

void Usart::write_reg(std::uint32_t reg, std::uint32_t v, Cycles now) {
  switch (reg) {
    case kSr:
      // rc_w0: writing 0 clears CTS, LBD, TC, RXNE; other bits are read-only.
      flags_ &= ~(kSrClearable & ~v);
      break;
    case kDr:
      if (!(cr1_ & kUe) || !(cr1_ & kTe))
        reporter_.report(name(), "dr-write-disabled",
                         name() + " DR write " + hex(v & 0x1FFu, 3) + " with " +
                             ((cr1_ & kUe) ? "TE" : "UE") + " clear: held until the transmitter is enabled");
      if ((cr1_ & kM) && !(cr1_ & kPce) && (v & 0x100u))
        report_unmodelled(reporter_, name(), "write", reg, v, "ninth data bit (M = 1) on the transmit callback");
      tdr_ = static_cast<std::uint16_t>(v & 0x1FFu);
      tdr_full_ = true;
      // SR read (that saw TC) followed by DR write clears TC.
      if (tc_seen_) flags_ &= ~kTc;
      tc_seen_ = false;
      if (!shifting_ && can_transmit()) {
        tdr_full_ = false;
        start_frame(false, tdr_, now);
      }
      break;
    case kBrr:
      if (v & 0xFFFF'0000u) report_unmodelled(reporter_, name(), "write", reg, v, "reserved bits of BRR");
      brr_ = v & 0xFFFFu;
      if (brr_ < 16)
        reporter_.report(name(), "brr-small",
                         name() + " BRR = " + hex(brr_, 4) + ": USARTDIV below 1, the USART does not run");
      break;
    case kCr1:
      write_cr1(v, now);
      break;
    case kCr2:
      if (v & kCr2Unmodelled)
        report_unmodelled(reporter_, name(), "write", reg, v, "LIN, synchronous clock or LIN break (CR2)");
      cr2_ = v & kCr2Mask;
      break;
    case kCr3:
      if (v & kCr3Mask)
        report_unmodelled(reporter_, name(), "write", reg, v, "IrDA, smartcard, half-duplex, DMA or flow control (CR3)");
      cr3_ = v & kCr3Mask;
      break;
    case kGtpr:
      if (v & 0xFFFFu) report_unmodelled(reporter_, name(), "write", reg, v, "guard time and prescaler (GTPR)");
      gtpr_ = v & 0xFFFFu;
      break;
    default:
      report_unmodelled(reporter_, name(), "write", reg, v, "reserved register");
  }
}

void Usart::write_cr1(std::uint32_t v, Cycles now) {
  if (v & kCr1Unmodelled)
    report_unmodelled(reporter_, name(), "write", kCr1, v, "send break, mute mode or wake-up (CR1)");
  if ((v & kM) && !(v & kPce))
    report_unmodelled(reporter_, name(), "write", kCr1, v, "9-bit data frames");
  bool was_on = (cr1_ & kUe) && (cr1_ & kTe);
  cr1_ = v & kCr1Mask;
  bool on = (cr1_ & kUe) && (cr1_ & kTe);
  if (!was_on && on && !shifting_ && can_transmit()) {
    // Setting TE makes the USART send an idle frame (a character time of
    // high line) before the first data; data written meanwhile waits in DR.
    start_frame(true, 0, now);
  }
  // Receiving off: a pending idle-line detection is dropped.
  if (!(cr1_ & kRe) || !(cr1_ & kUe)) idle_at_ = kNever;
}

}  // namespace kestrel::sim::soc
