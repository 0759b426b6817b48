// General-purpose I/O port (GPIOA .. GPIOG), RM0008 section 9.2.
//
// Holds the port's configuration and output registers, derives how the chip
// drives each pin, tells the pin's net (if the board wired one) whenever
// that drive changes, and reads pin levels back through the nets.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "sim/base/clock.h"
#include "sim/base/device.h"
#include "sim/base/pins.h"
#include "sim/base/report.h"
#include "sim/soc/rcc.h"

namespace kestrel::sim::soc {

// A pin's configuration decoded from its MODE and CNF bits.
enum class PinMode : std::uint8_t {
  Analog,           // input, CNF 00
  InputFloating,    // input, CNF 01
  InputPull,        // input, CNF 10: pull-up or pull-down by the ODR bit
  InputReserved,    // input, CNF 11 (reserved)
  OutputPushPull,   // general-purpose output
  OutputOpenDrain,
  AltPushPull,      // alternate-function output
  AltOpenDrain,
};

struct PinConfig {
  PinMode mode = PinMode::InputFloating;
  std::uint8_t speed_mhz = 0;  // 2, 10 or 50 for outputs, 0 for inputs
  bool pull_up = false;        // InputPull only: true = pull-up (ODR bit 1)

  bool is_output() const { return mode >= PinMode::OutputPushPull; }
  bool is_alternate() const { return mode == PinMode::AltPushPull || mode == PinMode::AltOpenDrain; }
  bool is_open_drain() const { return mode == PinMode::OutputOpenDrain || mode == PinMode::AltOpenDrain; }
};

const char* to_string(PinMode mode);

class Gpio : public MmioDevice {
 public:
  static constexpr std::uint32_t kCrl = 0x00, kCrh = 0x04, kIdr = 0x08, kOdr = 0x0C, kBsrr = 0x10,
                                 kBrr = 0x14, kLckr = 0x18;

  // `port` is 'A' .. 'G'; the model answers to "GPIOA" .. "GPIOG".
  Gpio(char port, Reporter& reporter, const Rcc& rcc);

  std::string name() const override { return name_; }
  void reset(Cycles now) override;
  std::uint32_t read(std::uint32_t offset, unsigned size, Cycles now) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size, Cycles now) override;

  // The board wires a net to a pin (nullptr unwires it) at board time
  // `now`. The net is told the current drive at once, so it starts from
  // the right state.
  void attach(std::uint8_t pin, PinNet* net, Cycles now);
  // Puts `net` in the place of the pin's net without telling it the drive:
  // for a net that passes everything on to the one it replaces, such as a
  // probe that watches the wire (put in or taken out while the board runs).
  void swap_net(std::uint8_t pin, PinNet& net);

  char port() const { return port_; }
  PinDrive drive(std::uint8_t pin) const;
  PinConfig config(std::uint8_t pin) const;
  // The level the input data register sees on the pin at `now` (what IDR
  // reads with the port clocked).
  bool input(std::uint8_t pin, Cycles now) const;
  std::uint16_t odr() const { return static_cast<std::uint16_t>(odr_); }
  // The board attached a net to the pin.
  bool wired(std::uint8_t pin) const { return pin < 16 && nets_[pin] != nullptr; }

 private:
  std::uint32_t idr(Cycles now) const;
  void set_odr(std::uint32_t value, Cycles now);
  void set_config(std::uint32_t crl, std::uint32_t crh, Cycles now);
  // Decodes CRL and CRH into mode_ and the masks that follow from it.
  void decode_config();
  // Recomputes the cached drives of `pins` (and only theirs) and tells the
  // nets of pins whose drive changed.
  void refresh(std::uint32_t pins, Cycles now);
  // Derives the masks of wired pins from the pin's net.
  void note_net(unsigned pin);
  static void check_pin(std::uint8_t pin);
  // Reports kept out of the register paths, which run at every pin toggle.
  [[gnu::cold, gnu::noinline]] void report_clock_off(bool write, std::uint32_t reg, std::uint32_t value);
  [[gnu::cold, gnu::noinline]] void unmodelled(const char* access, std::uint32_t reg, std::uint32_t value,
                                               const char* what);

  char port_;
  std::string name_;
  Reporter& reporter_;
  const Rcc& rcc_;
  std::uint32_t crl_ = 0, crh_ = 0, odr_ = 0, lckr_ = 0;
  std::array<PinNet*, 16> nets_{};
  // Derived from the registers by set_config() and refresh(), so that the
  // frequent IDR reads and BSRR writes of a bit-banged bus stay cheap.
  std::array<PinMode, 16> mode_{};
  std::array<PinDrive, 16> drive_{};
  std::uint32_t odr_driven_ = 0;    // pins whose drive follows their ODR bit (outputs, pull inputs)
  std::uint32_t analog_mask_ = 0;   // pins whose input trigger is off
  std::uint32_t wired_mask_ = 0;    // pins with a net
  std::uint32_t asked_mask_ = 0;    // wired pins whose net is asked its level at every IDR read
  std::uint32_t own_level_ = 0;     // IDR bits of unwired pins
  std::uint32_t not_low_ = 0;       // pins the chip does not drive low
};

}  // namespace kestrel::sim::soc
