#include "sim/soc/gpio.h"

#include <stdexcept>

#include "sim/soc/regaccess.h"
#include "sim/soc/stm32f103.h"

namespace kestrel::sim::soc {

namespace {
constexpr std::uint32_t kCrReset = 0x4444'4444u;  // every pin input floating
}

const char* to_string(PinMode mode) {
  switch (mode) {
    case PinMode::Analog:
      return "analog input";
    case PinMode::InputFloating:
      return "floating input";
    case PinMode::InputPull:
      return "input with pull-up/pull-down";
    case PinMode::InputReserved:
      return "reserved input mode (CNF 11)";
    case PinMode::OutputPushPull:
      return "push-pull output";
    case PinMode::OutputOpenDrain:
      return "open-drain output";
    case PinMode::AltPushPull:
      return "alternate-function push-pull";
    case PinMode::AltOpenDrain:
      return "alternate-function open-drain";
  }
  return "?";
}

Gpio::Gpio(char port, Clock& clock, Reporter& reporter, const Rcc& rcc)
    : port_(port), clock_(clock), reporter_(reporter), rcc_(rcc) {
  if (port < 'A' || port > 'G')
    throw std::invalid_argument(std::string("GPIO port '") + port + "' does not exist (A .. G)");
  name_ = std::string("GPIO") + port;
  reset();
}

void Gpio::check_pin(std::uint8_t pin) {
  if (pin > 15) throw std::out_of_range("GPIO pin " + std::to_string(pin) + " does not exist (0 .. 15)");
}

void Gpio::reset() {
  auto before = drives();
  crl_ = crh_ = kCrReset;
  odr_ = 0;
  lckr_ = 0;
  notify_changes(before);
}

PinConfig Gpio::config(std::uint8_t pin) const {
  check_pin(pin);
  std::uint32_t cr = pin < 8 ? crl_ : crh_;
  std::uint32_t bits = (cr >> (4 * (pin % 8))) & 0xFu;
  std::uint32_t mode = bits & 0x3u, cnf = bits >> 2;
  PinConfig c;
  if (mode == 0) {
    static constexpr PinMode kInput[4] = {PinMode::Analog, PinMode::InputFloating, PinMode::InputPull,
                                          PinMode::InputReserved};
    c.mode = kInput[cnf];
    c.pull_up = c.mode == PinMode::InputPull && ((odr_ >> pin) & 1u);
  } else {
    static constexpr PinMode kOutput[4] = {PinMode::OutputPushPull, PinMode::OutputOpenDrain,
                                           PinMode::AltPushPull, PinMode::AltOpenDrain};
    static constexpr std::uint8_t kSpeed[4] = {0, 10, 2, 50};
    c.mode = kOutput[cnf];
    c.speed_mhz = kSpeed[mode];
  }
  return c;
}

PinDrive Gpio::drive(std::uint8_t pin) const {
  PinConfig c = config(pin);
  bool high = (odr_ >> pin) & 1u;
  switch (c.mode) {
    case PinMode::Analog:
    case PinMode::InputFloating:
    case PinMode::InputReserved:
      return PinDrive::Floating;
    case PinMode::InputPull:
      return c.pull_up ? PinDrive::PullUp : PinDrive::PullDown;
    case PinMode::OutputPushPull:
      return high ? PinDrive::High : PinDrive::Low;
    case PinMode::OutputOpenDrain:
      return high ? PinDrive::Released : PinDrive::Low;
    case PinMode::AltPushPull:
    case PinMode::AltOpenDrain:
      return PinDrive::Peripheral;
  }
  return PinDrive::Floating;
}

std::array<PinDrive, 16> Gpio::drives() const {
  std::array<PinDrive, 16> d{};
  for (std::uint8_t p = 0; p < 16; ++p) d[p] = drive(p);
  return d;
}

void Gpio::notify_changes(const std::array<PinDrive, 16>& before) {
  Cycles now = clock_.now();
  for (std::uint8_t p = 0; p < 16; ++p) {
    if (!nets_[p]) continue;
    PinDrive d = drive(p);
    if (d != before[p]) nets_[p]->mcu_drive_changed(d, now);
  }
}

void Gpio::attach(std::uint8_t pin, PinNet* net) {
  check_pin(pin);
  nets_[pin] = net;
  if (net) net->mcu_drive_changed(drive(pin), clock_.now());
}

bool Gpio::input(std::uint8_t pin) const {
  check_pin(pin);
  PinConfig c = config(pin);
  // In analog mode the Schmitt trigger is off and IDR reads 0.
  if (c.mode == PinMode::Analog) return false;
  if (nets_[pin]) return nets_[pin]->level(clock_.now());
  // An unwired pin: what the chip itself puts on it. A released open-drain
  // or floating pin has nothing pulling it; we read it as 0 (on silicon it
  // would be undefined). An alternate-function pin reads 0 too: the
  // peripherals do not report their output level to this model.
  switch (drive(pin)) {
    case PinDrive::High:
    case PinDrive::PullUp:
      return true;
    default:
      return false;
  }
}

std::uint32_t Gpio::idr() const {
  std::uint32_t v = 0;
  for (std::uint8_t p = 0; p < 16; ++p)
    if (input(p)) v |= 1u << p;
  return v;
}

std::uint32_t Gpio::read(std::uint32_t offset, unsigned size) {
  if (!access_aligned(reporter_, name_, offset, size)) return 0;
  std::uint32_t reg = offset & ~3u;
  if (!rcc_.enabled(Bus::APB2, apb2enr::iop(port_))) {
    reporter_.report(name_, "clock-off", name_ + " read at offset " + hex(reg, 3) +
                                             " with its clock off (RCC_APB2ENR IOP" + port_ +
                                             "EN clear): reads 0");
    return 0;
  }
  std::uint32_t v;
  switch (reg) {
    case kCrl:
      v = crl_;
      break;
    case kCrh:
      v = crh_;
      break;
    case kIdr:
      v = idr();
      break;
    case kOdr:
      v = odr_;
      break;
    case kBsrr:
    case kBrr:
      v = 0;  // write-only, reads 0
      break;
    case kLckr:
      v = lckr_;
      break;
    default:
      report_unmodelled(reporter_, name_, "read", reg, 0, "reserved register");
      v = 0;
  }
  return read_lanes(v, offset, size);
}

void Gpio::set_odr(std::uint32_t value) {
  auto before = drives();
  odr_ = value & 0xFFFFu;
  notify_changes(before);
}

void Gpio::set_config(std::uint32_t crl, std::uint32_t crh) {
  auto before = drives();
  crl_ = crl;
  crh_ = crh;
  for (std::uint8_t p = 0; p < 16; ++p)
    if (config(p).mode == PinMode::InputReserved)
      reporter_.report(name_, "reserved-cnf-" + std::to_string(p),
                       name_ + " pin " + std::to_string(p) + " set to input with CNF = 11 (reserved)");
  notify_changes(before);
}

void Gpio::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  if (!access_aligned(reporter_, name_, offset, size)) return;
  std::uint32_t reg = offset & ~3u;
  std::uint32_t v = apb_widen(value, size);  // GPIO sits on APB2
  if (!rcc_.enabled(Bus::APB2, apb2enr::iop(port_))) {
    reporter_.report(name_, "clock-off", name_ + " write " + hex(v) + " at offset " + hex(reg, 3) +
                                             " with its clock off (RCC_APB2ENR IOP" + port_ +
                                             "EN clear): ignored");
    return;
  }
  switch (reg) {
    case kCrl:
      set_config(v, crh_);
      break;
    case kCrh:
      set_config(crl_, v);
      break;
    case kIdr:
      report_unmodelled(reporter_, name_, "write", reg, v, "write to the read-only IDR");
      break;
    case kOdr:
      set_odr(v);
      break;
    case kBsrr: {
      // BS (15:0) sets, BR (31:16) resets; where both are given, set wins.
      std::uint32_t set = v & 0xFFFFu, clr = v >> 16;
      set_odr((odr_ & ~clr) | set);
      break;
    }
    case kBrr:
      set_odr(odr_ & ~(v & 0xFFFFu));
      break;
    case kLckr:
      // Deviation: the lock key sequence is not modelled; the value is kept
      // and the configuration stays writable.
      lckr_ = v & 0x1'FFFFu;
      report_unmodelled(reporter_, name_, "write", reg, v, "configuration lock (LCKR)");
      break;
    default:
      report_unmodelled(reporter_, name_, "write", reg, v, "reserved register");
  }
}

}  // namespace kestrel::sim::soc
