/*
 * Models one GPIO port as a register file with derived per-pin state. A write that passes the
 * alignment and clock checks goes through set_odr() or set_config(), which store the registers and
 * call refresh(); that recomputes the affected pins' drives and tells a pin's net only when its
 * drive changed. Reads of IDR run the other way, combining cached masks with the levels of those
 * nets that have to be asked. The order matters: refresh() works from mode_ and odr_, so both must
 * be up to date before it is called.
 */
#include "sim/soc/gpio.h"

#include <bit>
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

Gpio::Gpio(char port, Reporter& reporter, const Rcc& rcc) : port_(port), reporter_(reporter), rcc_(rcc) {
  if (port < 'A' || port > 'G')
    throw std::invalid_argument(std::string("GPIO port '") + port + "' does not exist (A .. G)");
  name_ = std::string("GPIO") + port;
  reset(0);
}

void Gpio::check_pin(std::uint8_t pin) {
  if (pin > 15) throw std::out_of_range("GPIO pin " + std::to_string(pin) + " does not exist (0 .. 15)");
}

// Wired nets stay attached and hear about the reset only where it changes their pin's drive.
// decode_config() has to come before refresh(), which looks the drive up by mode_.
void Gpio::reset(Cycles now) {
  crl_ = crh_ = kCrReset;
  odr_ = 0;
  lckr_ = 0;
  decode_config();
  refresh(0xFFFFu, now);
}

namespace {

// The low two bits are MODE, the upper two CNF. 0x3 has MODE 11 and CNF 00, giving OutputPushPull;
// 0x8 has MODE 00 and CNF 10, giving InputPull.
PinMode decode_mode(std::uint32_t bits) {
  static constexpr PinMode kInput[4] = {PinMode::Analog, PinMode::InputFloating, PinMode::InputPull,
                                        PinMode::InputReserved};
  static constexpr PinMode kOutput[4] = {PinMode::OutputPushPull, PinMode::OutputOpenDrain, PinMode::AltPushPull,
                                         PinMode::AltOpenDrain};
  return (bits & 0x3u) == 0 ? kInput[(bits >> 2) & 0x3u] : kOutput[(bits >> 2) & 0x3u];
}

// How the chip drives a pin in each mode, by its ODR bit (0, 1).
constexpr PinDrive kDrive[8][2] = {
    {PinDrive::Floating, PinDrive::Floating},      // Analog
    {PinDrive::Floating, PinDrive::Floating},      // InputFloating
    {PinDrive::PullDown, PinDrive::PullUp},        // InputPull
    {PinDrive::Floating, PinDrive::Floating},      // InputReserved
    {PinDrive::Low, PinDrive::High},               // OutputPushPull
    {PinDrive::Low, PinDrive::Released},           // OutputOpenDrain
    {PinDrive::Peripheral, PinDrive::Peripheral},  // AltPushPull
    {PinDrive::Peripheral, PinDrive::Peripheral},  // AltOpenDrain
};

// Must name exactly the modes whose two kDrive entries differ. set_odr() skips the refresh for all
// other pins, so a mode left out here would keep a stale drive after an ODR change.
bool follows_odr(PinMode mode) {
  return mode == PinMode::InputPull || mode == PinMode::OutputPushPull || mode == PinMode::OutputOpenDrain;
}

}  // namespace

PinConfig Gpio::config(std::uint8_t pin) const {
  check_pin(pin);
  std::uint32_t cr = pin < 8 ? crl_ : crh_;
  // Pin 10, for example, is in crh_ at shift 4 * (10 % 8) = 8, so its field is bits 11:8.
  std::uint32_t bits = (cr >> (4 * (pin % 8))) & 0xFu;
  PinConfig c;
  c.mode = decode_mode(bits);
  if ((bits & 0x3u) == 0) {
    c.pull_up = c.mode == PinMode::InputPull && ((odr_ >> pin) & 1u);
  } else {
    // Entry 0 is never used, since MODE 00 takes the input branch above.
    static constexpr std::uint8_t kSpeed[4] = {0, 10, 2, 50};
    c.speed_mhz = kSpeed[bits & 0x3u];
  }
  return c;
}

PinDrive Gpio::drive(std::uint8_t pin) const {
  check_pin(pin);
  return drive_[pin];
}

void Gpio::refresh(std::uint32_t pins, Cycles now) {
  for (std::uint32_t m = pins & 0xFFFFu; m; m &= m - 1) {
    auto p = static_cast<unsigned>(std::countr_zero(m));
    // The rows of kDrive are indexed by enumerator value, so they must stay in the order of
    // PinMode.
    PinDrive d = kDrive[static_cast<unsigned>(mode_[p])][(odr_ >> p) & 1u];
    // An unwired pin reads what the chip itself puts on it. A released
    // open-drain or floating pin has nothing pulling it; we read it as 0 (on
    // silicon it would be undefined). An alternate-function pin reads 0 too:
    // the peripherals do not report their output level to this model.
    std::uint32_t bit = 1u << p;
    // Both masks are updated before the comparison with the old drive, so they also come out right
    // in the first refresh, when drive_ may already equal d while the masks are still zero.
    own_level_ = d == PinDrive::High || d == PinDrive::PullUp ? own_level_ | bit : own_level_ & ~bit;
    not_low_ = d != PinDrive::Low ? not_low_ | bit : not_low_ & ~bit;
    if (d != drive_[p]) {
      // Stored before the net is told, so a net that asks for drive() sees the new value. Pins are
      // handled in ascending order: higher pins of the same write still show their old drive at
      // that moment.
      drive_[p] = d;
      if (nets_[p]) nets_[p]->mcu_drive_changed(d, now);
    }
  }
}

void Gpio::attach(std::uint8_t pin, PinNet* net, Cycles now) {
  check_pin(pin);
  nets_[pin] = net;
  note_net(pin);
  if (net) net->mcu_drive_changed(drive_[pin], now);
}

void Gpio::swap_net(std::uint8_t pin, PinNet& net) {
  check_pin(pin);
  if (!nets_[pin]) throw std::logic_error(name_ + " pin " + std::to_string(pin) + " has no net to swap");
  nets_[pin] = &net;
  // The new net may answer level_follows_pin() differently from the old one, so the masks are
  // derived again.
  note_net(pin);
}

// level_follows_pin() is asked only here. Its answer is kept until the next attach() or
// swap_net(), so a net whose answer changed in between would be read the wrong way by idr().
void Gpio::note_net(unsigned pin) {
  std::uint32_t bit = 1u << pin;
  wired_mask_ &= ~bit;
  asked_mask_ &= ~bit;
  if (!nets_[pin]) return;
  wired_mask_ |= bit;
  if (!nets_[pin]->level_follows_pin()) asked_mask_ |= bit;
}

bool Gpio::input(std::uint8_t pin, Cycles now) const {
  check_pin(pin);
  // In analog mode the Schmitt trigger is off and IDR reads 0.
  if (analog_mask_ & (1u << pin)) return false;
  if (nets_[pin]) return nets_[pin]->level(now);
  return own_level_ & (1u << pin);
}

// Each pin's bit comes from one of three disjoint groups: unwired, wired and following the pin, or
// wired and asked. A released open-drain pin thus reads 0 when unwired, but 1 on a net that
// follows the pin.
std::uint32_t Gpio::idr(Cycles now) const {
  // Wired pins whose wire follows the pin read high unless driven low.
  std::uint32_t v = (own_level_ & ~wired_mask_) | (not_low_ & wired_mask_ & ~asked_mask_);
  for (std::uint32_t m = asked_mask_; m; m &= m - 1) {
    unsigned p = static_cast<unsigned>(std::countr_zero(m));
    if (nets_[p]->level(now)) v |= 1u << p;
  }
  return v & ~analog_mask_;
}

std::uint32_t Gpio::read(std::uint32_t offset, unsigned size, Cycles now) {
  // Aligned word accesses skip the call to access_aligned(); any other access must pass it.
  if ((size != 4 || (offset & 3u)) && !access_aligned(reporter_, *this, offset, size)) return 0;
  std::uint32_t reg = offset & ~3u;
  if (!rcc_.enabled(Bus::APB2, apb2enr::iop(port_))) {
    report_clock_off(false, reg, 0);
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
      v = idr(now);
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
      unmodelled("read", reg, 0, "reserved register");
      v = 0;
  }
  return read_lanes(v, offset, size);
}

// odr_ is stored before refresh(), which reads it. Going from 0x0001 to 0x0003 gives changed =
// 0x0002, so only pin 1 is looked at, and only if its mode follows ODR.
void Gpio::set_odr(std::uint32_t value, Cycles now) {
  std::uint32_t changed = (value & 0xFFFFu) ^ odr_;
  odr_ = value & 0xFFFFu;
  // Only outputs and pull inputs drive by their ODR bit.
  if (changed & odr_driven_) refresh(changed & odr_driven_, now);
}

void Gpio::set_config(std::uint32_t crl, std::uint32_t crh, Cycles now) {
  // Only the pins whose 4-bit field changed can drive differently.
  std::uint32_t changed = 0;
  // Changing crl_ from 0x44444444 to 0x44444434 leaves 0x70 after the XOR, which marks pin 1
  // alone. The comparison needs the old values, so it comes before the assignments below.
  for (unsigned p = 0; p < 8; ++p) {
    if (((crl ^ crl_) >> (4 * p)) & 0xFu) changed |= 1u << p;
    if (((crh ^ crh_) >> (4 * p)) & 0xFu) changed |= 1u << (p + 8);
  }
  crl_ = crl;
  crh_ = crh;
  decode_config();
  for (std::uint8_t p = 0; p < 16; ++p)
    if (mode_[p] == PinMode::InputReserved)
      reporter_.report(name_, "reserved-cnf-" + std::to_string(p),
                       name_ + " pin " + std::to_string(p) + " set to input with CNF = 11 (reserved)");
  refresh(changed, now);
}

// Rebuilds the masks from zero, so a pin that left a mode drops out of them. The cached drives are
// not touched; the caller must follow up with refresh().
void Gpio::decode_config() {
  odr_driven_ = analog_mask_ = 0;
  for (unsigned p = 0; p < 16; ++p) {
    std::uint32_t cr = p < 8 ? crl_ : crh_;
    mode_[p] = decode_mode((cr >> (4 * (p % 8))) & 0xFu);
    if (follows_odr(mode_[p])) odr_driven_ |= 1u << p;
    if (mode_[p] == PinMode::Analog) analog_mask_ |= 1u << p;
  }
}

void Gpio::report_clock_off(bool write, std::uint32_t reg, std::uint32_t value) {
  std::string access = write ? " write " + hex(value) + " at offset " : " read at offset ";
  reporter_.report(name_, "clock-off", name_ + access + hex(reg, 3) + " with its clock off (RCC_APB2ENR IOP" + port_ +
                                           (write ? "EN clear): ignored" : "EN clear): reads 0"));
}

void Gpio::unmodelled(const char* access, std::uint32_t reg, std::uint32_t value, const char* what) {
  report_unmodelled(reporter_, name_, access, reg, value, what);
}

void Gpio::write(std::uint32_t offset, std::uint32_t value, unsigned size, Cycles now) {
  if ((size != 4 || (offset & 3u)) && !access_aligned(reporter_, *this, offset, size)) return;
  std::uint32_t reg = offset & ~3u;
  // Even a byte or halfword write replaces the whole register with the widened value; nothing is
  // merged with the old contents, unlike in Rcc::write().
  std::uint32_t v = apb_widen(value, size);  // GPIO sits on APB2
  if (!rcc_.enabled(Bus::APB2, apb2enr::iop(port_))) {
    report_clock_off(true, reg, v);
    return;
  }
  switch (reg) {
    case kCrl:
      set_config(v, crh_, now);
      break;
    case kCrh:
      set_config(crl_, v, now);
      break;
    case kIdr:
      unmodelled("write", reg, v, "write to the read-only IDR");
      break;
    case kOdr:
      set_odr(v, now);
      break;
    case kBsrr: {
      // BS (15:0) sets, BR (31:16) resets; where both are given, set wins.
      std::uint32_t set = v & 0xFFFFu, clr = v >> 16;
      // With odr_ = 0 and v = 0x00010001, clr and set are both 1; the OR comes last, so pin 0 ends
      // up high.
      set_odr((odr_ & ~clr) | set, now);
      break;
    }
    case kBrr:
      set_odr(odr_ & ~(v & 0xFFFFu), now);
      break;
    case kLckr:
      // Deviation: the lock key sequence is not modelled; the value is kept
      // and the configuration stays writable.
      lckr_ = v & 0x1'FFFFu;
      unmodelled("write", reg, v, "configuration lock (LCKR)");
      break;
    default:
      unmodelled("write", reg, v, "reserved register");
  }
}

}  // namespace kestrel::sim::soc
