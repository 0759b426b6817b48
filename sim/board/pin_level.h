// What a check from outside the firmware reads on any GPIO pin of the board
// by its name ("PA9", "PB6"): the level on the wire, or why there is none.
#pragma once

#include <optional>
#include <string>

#include "sim/base/pins.h"
#include "sim/board/board.h"

namespace kestrel::sim {

struct PinReading {
  enum class State { Low, High, Floating, Unknown };
  State state = State::Unknown;
  std::string why;  // for Floating and Unknown: what the pin is doing
};

// The pin's level at the board's present time. Wired pins read their wire
// (LEDs, bus lines with their pull-ups, chip selects); PA9 reads USART1's
// transmit line bit by bit; PA10 reads the console's idle level; other pins
// read what the chip drives on them.
PinReading read_pin(Board& board, PinId pin);

}  // namespace kestrel::sim
