// What crosses a chip pin. The GPIO model knows how the microcontroller
// drives each pin; the board attaches a PinNet to every pin that is wired to
// something. The net resolves the level that the pin's input register sees
// from the MCU's drive and whatever else is on the wire (pull-ups, devices).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sim/base/clock.h"

namespace kestrel::sim {

enum class PinDrive : std::uint8_t {
  Floating,    // input, floating, or analog
  PullUp,      // input with the internal pull-up
  PullDown,    // input with the internal pull-down
  Low,         // output (push-pull or open-drain) driving low
  High,        // push-pull output driving high
  Released,    // open-drain output not pulling: the wire decides
  Peripheral,  // alternate-function output: a peripheral drives the pin
};

struct PinId {
  char port;          // 'A' .. 'G'
  std::uint8_t pin;   // 0 .. 15
};

// "PA9", "pb6", "PG11" -> the pin; nothing for anything else.
inline std::optional<PinId> parse_pin_name(const std::string& name) {
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  if (name.size() < 3 || name.size() > 4 || upper(name[0]) != 'P') return std::nullopt;
  char port = upper(name[1]);
  if (port < 'A' || port > 'G') return std::nullopt;
  unsigned pin = 0;
  for (std::size_t i = 2; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
    pin = pin * 10 + static_cast<unsigned>(name[i] - '0');
  }
  if (pin > 15 || (name.size() == 4 && name[2] == '0')) return std::nullopt;
  return PinId{port, static_cast<std::uint8_t>(pin)};
}

inline std::string pin_name(PinId pin) { return std::string("P") + pin.port + std::to_string(pin.pin); }

class PinNet {
 public:
  virtual ~PinNet() = default;
  // The microcontroller changed how it drives the pin (ODR/BSRR/BRR write or
  // mode change). Devices on the wire see edges through this.
  virtual void mcu_drive_changed(PinDrive drive, Cycles now) = 0;
  // Level on the wire as seen by the input register.
  virtual bool level(Cycles now) const = 0;
  // True for a wire that nothing but the pin drives and that is pulled up
  // otherwise (an LED to the supply, a bus clock line no device stretches):
  // its level is high unless the pin drives it low, so the port knows it
  // from the drive alone and does not ask level() at every input read.
  virtual bool level_follows_pin() const { return false; }
};

}  // namespace kestrel::sim
