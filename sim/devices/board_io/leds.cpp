#include "sim/devices/board_io/leds.h"

namespace kestrel::sim {

void Led::mcu_drive_changed(PinDrive drive, Cycles now) {
  // Only a low drive sinks current through the LED; a floating or released
  // pin, or a pin at its pull-down, does not light it.
  bool lit = drive == PinDrive::Low;
  if (lit == lit_) return;
  lit_ = lit;
  timeline_.push_back({now, lit});
}

}  // namespace kestrel::sim
