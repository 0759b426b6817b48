#include "sim/board/pin_level.h"

namespace kestrel::sim {

PinReading read_pin(Board& board, PinId pin) {
  using State = PinReading::State;
  soc::Gpio& port = board.soc().gpio(pin.port);
  soc::PinConfig config = port.config(pin.pin);
  std::string name = pin_name(pin);
  const Cycles now = board.clock().now();
  if (config.mode == soc::PinMode::Analog) return {State::Unknown, name + " is an analog input"};
  // A net on the pin resolves the wire from everyone's drive.
  if (port.wired(pin.pin)) return {port.input(pin.pin, now) ? State::High : State::Low, ""};
  if (pin.port == 'A' && pin.pin == 9 && config.is_alternate()) {
    if (auto level = board.soc().usart1.tx_level(now)) return {*level ? State::High : State::Low, ""};
    return {State::Unknown, "PA9 belongs to USART1, whose transmitter is off (UE or TE clear)"};
  }
  // The console's transmit line idles high. Deviation: the bits of a
  // character arriving from the scenario are not drawn on the pin.
  if (pin.port == 'A' && pin.pin == 10 && !config.is_output()) return {State::High, ""};
  if (config.is_alternate())
    return {State::Unknown, name + " is an alternate-function output whose peripheral's level is not simulated"};
  switch (port.drive(pin.pin)) {
    case PinDrive::High:
    case PinDrive::PullUp:
      return {State::High, ""};
    case PinDrive::Low:
    case PinDrive::PullDown:
      return {State::Low, ""};
    case PinDrive::Floating:
      return {State::Floating, name + " floats: nothing drives it"};
    case PinDrive::Released:
      return {State::Floating, name + " floats: an open-drain output released with nothing pulling it up"};
    case PinDrive::Peripheral:
      break;
  }
  return {State::Unknown, name + " is driven by a peripheral whose level is not simulated"};
}

}  // namespace kestrel::sim
