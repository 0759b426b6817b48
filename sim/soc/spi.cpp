#include "sim/soc/spi.h"

#include "sim/soc/regaccess.h"

namespace kestrel::sim::soc {

namespace {
constexpr std::uint32_t kCr2Mask = 0xE7u;
constexpr std::uint32_t kErrorFlags = Spi::kModf | Spi::kOvr | Spi::kCrcerr;

std::uint8_t reverse_bits(std::uint8_t b) {
  b = static_cast<std::uint8_t>((b & 0xF0u) >> 4 | (b & 0x0Fu) << 4);
  b = static_cast<std::uint8_t>((b & 0xCCu) >> 2 | (b & 0x33u) << 2);
  b = static_cast<std::uint8_t>((b & 0xAAu) >> 1 | (b & 0x55u) << 1);
  return b;
}
}  // namespace

Spi::Spi(const PeripheralSlot& slot, Reporter& reporter, const Rcc& rcc, IrqSink& irq)
    : slot_(slot), reporter_(reporter), rcc_(rcc), irq_(irq) {
  reset(0);
}

void Spi::reset(Cycles) {
  cr1_ = cr2_ = 0;
  crcpr_ = 7;
  i2scfgr_ = 0;
  i2spr_ = 2;
  flags_ = 0;
  txbuf_ = rxbuf_ = 0;
  txbuf_full_ = false;
  shifting_ = false;
  shift_data_ = 0;
  shift_end_ = 0;
  ovr_dr_read_ = modf_sr_seen_ = false;
  // set_dead() is a fault of the board, not of the register state: it
  // survives a peripheral reset.
  irq_level_ = false;
  irq_.set_irq_level(slot_.irq, false);
  reschedule();
}

void Spi::set_dead(bool dead, Cycles now) {
  catch_up(now);
  dead_ = dead;
  try_start(now);
  update_irq();
  reschedule();
}

SpiFormat Spi::format() const {
  SpiFormat f;
  f.enabled = (cr1_ & kSpe) && (cr1_ & kMstr);
  f.cpol = cr1_ & kCpol;
  f.cpha = cr1_ & kCpha;
  f.lsb_first = cr1_ & kLsbFirst;
  f.frame_bits = (cr1_ & kDff) ? 16 : 8;
  f.sck_hz = rcc_.pclk_hz(slot_.bus) >> (((cr1_ >> kBrShift) & 7u) + 1);
  return f;
}

Cycles Spi::frame_time() const {
  std::uint64_t pclk = rcc_.pclk_hz(slot_.bus);
  if (pclk == 0) return 0;
  std::uint64_t divider = 2ull << ((cr1_ >> kBrShift) & 7u);  // fPCLK / 2 .. / 256
  std::uint64_t bits = (cr1_ & kDff) ? 16 : 8;
  return (bits * divider * kCoreHz + pclk / 2) / pclk;
}

bool Spi::running() const { return (cr1_ & kSpe) && (cr1_ & kMstr) && clocked() && !dead_; }

std::uint16_t Spi::shift_frame(std::uint16_t out, Cycles at) {
  const bool lsb = cr1_ & kLsbFirst;
  auto one = [&](std::uint8_t b) -> std::uint8_t {
    // The device sees the bits in wire order; with LSBFIRST that is the
    // data byte reversed, read most significant bit first.
    std::uint8_t wire = lsb ? reverse_bits(b) : b;
    std::uint8_t in = exchange ? exchange(wire, at) : 0xFF;
    return lsb ? reverse_bits(in) : in;
  };
  if (!(cr1_ & kDff)) return one(static_cast<std::uint8_t>(out));
  // 16-bit frame: MSB first sends the high byte first; LSB first the low.
  if (lsb) {
    std::uint8_t lo = one(static_cast<std::uint8_t>(out));
    std::uint8_t hi = one(static_cast<std::uint8_t>(out >> 8));
    return static_cast<std::uint16_t>(hi << 8 | lo);
  }
  std::uint8_t hi = one(static_cast<std::uint8_t>(out >> 8));
  std::uint8_t lo = one(static_cast<std::uint8_t>(out));
  return static_cast<std::uint16_t>(hi << 8 | lo);
}

void Spi::try_start(Cycles start) {
  if (shifting_ || !txbuf_full_ || !running()) return;
  // The data register moves into the shift register: TXE rises.
  shift_data_ = txbuf_;
  txbuf_full_ = false;
  shifting_ = true;
  shift_end_ = start + frame_time();
}

void Spi::catch_up(Cycles now) {
  if (!shifting_ || shift_end_ > now) return;  // nothing changed: the interrupt line stands
  while (shifting_ && shift_end_ <= now) {
    Cycles end = shift_end_;
    shifting_ = false;
    // Deviation: a frame in flight completes even if SPE or the clock was
    // turned off meanwhile (the manual asks to wait for BSY = 0 first).
    std::uint16_t in = shift_frame(shift_data_, now);
    if (flags_ & kRxne) {
      flags_ |= kOvr;  // previous frame not read: the new one is lost
    } else {
      rxbuf_ = in;
      flags_ |= kRxne;
    }
    try_start(end);
  }
  update_irq();
}

Cycles Spi::next_event() const { return shifting_ ? shift_end_ : kNever; }

void Spi::update(Cycles now) { catch_up(now); }

std::uint32_t Spi::sr() const {
  std::uint32_t s = flags_;
  if (!txbuf_full_ && !dead_) s |= kTxe;
  if (shifting_ || txbuf_full_) s |= kBsy;
  return s;
}

void Spi::update_irq() {
  std::uint32_t s = sr();
  bool level = ((s & kTxe) && (cr2_ & kTxeie)) || ((s & kRxne) && (cr2_ & kRxneie)) ||
               ((s & kErrorFlags) && (cr2_ & kErrie));
  if (level != irq_level_) {
    irq_level_ = level;
    irq_.set_irq_level(slot_.irq, level);
  }
}

void Spi::check_mode_fault(Cycles now) {
  if (!(cr1_ & kMstr) || !(cr1_ & kSpe)) return;
  bool nss_high;
  if (cr1_ & kSsm) {
    nss_high = cr1_ & kSsi;
  } else if (cr2_ & kSsoe) {
    return;  // NSS is an output driven by the master itself: no fault detection
  } else if (nss_input) {
    nss_high = nss_input(now);
  } else {
    reporter_.report(name(), "nss-unwired",
                     name() + " master with hardware NSS input (SSM = 0, SSOE = 0) but no NSS pin wired: "
                              "assumed high");
    nss_high = true;
  }
  if (nss_high) return;
  // Mode fault: another master seems to be selecting us. Hardware clears
  // SPE and MSTR.
  reporter_.report(name(), "modf",
                   name() + " mode fault: master with NSS low (" +
                       ((cr1_ & kSsm) ? "SSM set, SSI clear" : "NSS pin low") +
                       "); SPE and MSTR cleared");
  flags_ |= kModf;
  cr1_ &= ~(kSpe | kMstr);
  shifting_ = false;
}

std::uint32_t Spi::read(std::uint32_t offset, unsigned size, Cycles now) {
  if (!access_aligned(reporter_, *this, offset, size)) return 0;
  std::uint32_t reg = offset & ~3u;
  if (!clocked()) {
    reporter_.report(name(), "clock-off-read",
                     name() + " read at offset " + hex(reg, 3) + " with its clock off: reads 0");
    return 0;
  }
  Cycles told = next_event();
  catch_up(now);
  check_mode_fault(now);
  std::uint32_t v = read_reg(reg);
  update_irq();
  if (next_event() != told) reschedule();  // most reads are status polls that move nothing
  return read_lanes(v, offset, size);
}

std::uint32_t Spi::read_reg(std::uint32_t reg) {
  switch (reg) {
    case kCr1:
      return cr1_;
    case kCr2:
      return cr2_;
    case kSr: {
      std::uint32_t s = sr();
      // Every flag a poll can wait for (TXE, RXNE, BSY) changes when the
      // frame in the shift register ends; let the CPU jump there.
      if (shifting_) flag_changes_at(shift_end_);
      if (s & kModf) modf_sr_seen_ = true;
      if (ovr_dr_read_) flags_ &= ~kOvr;  // DR read then SR read clears OVR
      ovr_dr_read_ = false;
      return s;
    }
    case kDr: {
      std::uint32_t v = (cr1_ & kDff) ? rxbuf_ : (rxbuf_ & 0xFFu);
      flags_ &= ~kRxne;
      ovr_dr_read_ = (flags_ & kOvr) != 0;
      return v;
    }
    case kCrcpr:
      return crcpr_;
    case kRxcrcr:
    case kTxcrcr:
      report_unmodelled(reporter_, name(), "read", reg, 0, "hardware CRC");
      return 0;
    case kI2scfgr:
      return i2scfgr_;
    case kI2spr:
      return i2spr_;
    default:
      report_unmodelled(reporter_, name(), "read", reg, 0, "reserved register");
      return 0;
  }
}

void Spi::write(std::uint32_t offset, std::uint32_t value, unsigned size, Cycles now) {
  if (!access_aligned(reporter_, *this, offset, size)) return;
  std::uint32_t reg = offset & ~3u;
  std::uint32_t v = apb_widen(value, size);  // SPI1 sits on APB2
  if (!clocked()) {
    reporter_.report(name(), reg == kDr ? "clock-off-dr" : "clock-off-write",
                     name() + " write " + hex(v) + " at offset " + hex(reg, 3) +
                         " with its clock off (RCC enable bit clear): ignored");
    return;
  }
  catch_up(now);
  write_reg(reg, v, now);
  update_irq();
  reschedule();
}

void Spi::write_reg(std::uint32_t reg, std::uint32_t v, Cycles now) {
  switch (reg) {
    case kCr1:
      write_cr1(v, now);
      break;
    case kCr2:
      if (v & (kRxDmaEn | kTxDmaEn)) report_unmodelled(reporter_, name(), "write", reg, v, "SPI DMA requests");
      cr2_ = v & kCr2Mask;
      check_mode_fault(now);
      break;
    case kSr:
      // Only CRCERR is software-clearable (rc_w0); an SR access also
      // arms the MODF clear sequence.
      if (!(v & kCrcerr)) flags_ &= ~kCrcerr;
      if (flags_ & kModf) modf_sr_seen_ = true;
      break;
    case kDr:
      if (dead_) {
        reporter_.report(name(), "dead-dr", name() + " DR write " + hex(v & 0xFFFFu, 4) + " on a dead bus: dropped");
        break;
      }
      if (!(cr1_ & kSpe) || !(cr1_ & kMstr)) {
        reporter_.report(name(), "dr-write-idle",
                         name() + " DR write " + hex(v & 0xFFFFu, 4) + " while not an enabled master: held");
      }
      txbuf_ = static_cast<std::uint16_t>((cr1_ & kDff) ? (v & 0xFFFFu) : (v & 0xFFu));
      txbuf_full_ = true;
      check_mode_fault(now);
      try_start(now);
      break;
    case kCrcpr:
      crcpr_ = v & 0xFFFFu;
      break;
    case kRxcrcr:
    case kTxcrcr:
      report_unmodelled(reporter_, name(), "write", reg, v, "write to a read-only CRC register");
      break;
    case kI2scfgr:
    case kI2spr:
      if (v != (reg == kI2scfgr ? i2scfgr_ : i2spr_))
        report_unmodelled(reporter_, name(), "write", reg, v, "I2S mode");
      (reg == kI2scfgr ? i2scfgr_ : i2spr_) = v & 0xFFFFu;
      break;
    default:
      report_unmodelled(reporter_, name(), "write", reg, v, "reserved register");
  }
}

void Spi::write_cr1(std::uint32_t v, Cycles now) {
  v &= 0xFFFFu;
  if (v & (kBidiMode | kRxOnly))
    report_unmodelled(reporter_, name(), "write", kCr1, v, "simplex and bidirectional modes");
  if (v & (kCrcEn | kCrcNext)) report_unmodelled(reporter_, name(), "write", kCr1, v, "hardware CRC");
  if ((v & kSpe) && !(v & kMstr)) report_unmodelled(reporter_, name(), "write", kCr1, v, "slave mode");
  // SR access followed by a CR1 write clears MODF.
  if (modf_sr_seen_) flags_ &= ~kModf;
  modf_sr_seen_ = false;
  cr1_ = v;
  check_mode_fault(now);
  try_start(now);  // data written while disabled goes out once enabled
}

}  // namespace kestrel::sim::soc
