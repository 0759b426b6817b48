// The board's three status LEDs (PB5 red, PB0 green, PB1 blue), each on a
// push-pull pin through a resistor to the supply: lit while the pin is low.
#pragma once

#include <string>
#include <vector>

#include "sim/base/clock.h"
#include "sim/base/pins.h"

namespace kestrel::sim {

class Led : public PinNet {
 public:
  struct Change {
    Cycles when;
    bool lit;
  };

  explicit Led(std::string colour) : colour_(std::move(colour)) {}

  void mcu_drive_changed(PinDrive drive, Cycles now) override;
  // The LED's cathode side sits at the pin; the anode pulls the wire up.
  bool level(Cycles) const override { return !lit_; }
  bool level_follows_pin() const override { return true; }

  const std::string& colour() const { return colour_; }
  bool lit() const { return lit_; }
  const std::vector<Change>& timeline() const { return timeline_; }

 private:
  std::string colour_;
  bool lit_ = false;
  std::vector<Change> timeline_;
};

}  // namespace kestrel::sim
