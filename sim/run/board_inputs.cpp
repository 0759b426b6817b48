/*
 * Turns requests given in words and plain numbers into a turn, a tap, a fault or serial bytes on a
 * Board. Arguments are checked first, and those refused here throw before the board is touched.
 * Start times come from input_time applied to the board's clock, or for a turn to the later of the
 * clock and the end of earlier motion.
 */
#include "sim/run/board_inputs.h"

#include <cmath>
#include <stdexcept>

#include "sim/world/rotation.h"

namespace kestrel::sim {

// Adding one less than a microsecond's cycles before the whole-number division rounds up and
// leaves exact multiples alone: were a microsecond 72 cycles, 100 would become 144 and 144 would
// stay 144.
Cycles input_time(Cycles now) {
  constexpr Cycles us = cycles_from_us(1);
  return (now + us - 1) / us * us;
}

Cycles turn_board(Board& board, double roll, double pitch, double yaw, std::optional<Cycles> over, double rate_dps) {
  for (double a : {roll, pitch, yaw})
    if (!std::isfinite(a) || a < -360 || a > 360)
      throw std::invalid_argument("a turn's angles lie between -360 and 360 degrees");
  // Starting no earlier than motion_end queues this turn behind motion already given instead of
  // overlapping it.
  Cycles at = input_time(std::max(board.clock().now(), board.world().motion_end()));
  if (over) {
    if (*over == 0) throw std::invalid_argument("a turn takes longer than 0");
    using namespace world;
    // The rate follows from the single rotation between the attitude at the start and the target:
    // 90 degrees over 2 s gives 45 degrees per second. A rate_dps passed along with over is
    // overwritten.
    Quat from = board.world().board_orientation(at);
    Quat to = Quat::from_euler(deg2rad(roll), deg2rad(pitch), deg2rad(yaw));
    double angle = rad2deg((from.conj() * to).rotation_vector().norm());
    // A turn of no angle still takes its microsecond, at any rate.
    rate_dps = angle > 0 ? angle / seconds_from_cycles(*over) : 1.0;
  } else if (!(rate_dps > 0) || !std::isfinite(rate_dps)) {
    throw std::invalid_argument("a turn's rate is a positive number of degrees per second");
  }
  return board.hand_turn(at, roll, pitch, yaw, rate_dps);
}

void tap_board(Board& board, const std::string& axis, const std::string& direction, double strength_g,
               Cycles duration) {
  Tap t;
  if (axis == "x" || axis == "X") t.axis = 0;
  else if (axis == "y" || axis == "Y") t.axis = 1;
  else if (axis == "z" || axis == "Z") t.axis = 2;
  else throw std::invalid_argument("a tap's axis is x, y or z, not '" + axis + "'");
  if (direction == "up") t.direction = 1;
  else if (direction == "down") t.direction = -1;
  else throw std::invalid_argument("a tap's direction is up or down, not '" + direction + "'");
  // Written as not above 0, the test also catches NaN.
  if (!(strength_g > 0) || strength_g > 32) throw std::invalid_argument("a tap's strength is above 0 and at most 32 g");
  if (duration == 0 || duration > cycles_from_ms(1000))
    throw std::invalid_argument("a tap lasts longer than 0 and at most 1s");
  t.strength_g = strength_g;
  t.duration = duration;
  t.at = input_time(board.clock().now());
  board.add_tap(t);
}

std::optional<Fault> add_board_fault(Board& board, const std::string& kind,
                                     const std::vector<std::pair<std::string, std::string>>& fields,
                                     bool may_rebuild) {
  // Through the scenario reader: the same kinds, keys, ranges and messages.
  auto quoted = [](const std::string& s) {
    // YAML escapes a single quote inside single quotes by doubling it, so a quote in a kind or key
    // cannot end the string early.
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
    return q + "'";
  };
  std::string yaml = "faults:\n  - { kind: " + quoted(kind);
  bool timed = false;
  for (const auto& [key, value] : fields) {
    yaml += ", " + quoted(key) + ": " + value;
    timed = timed || key == "at";
  }
  Fault f = parse_scenario(yaml + " }\n", "fault").faults.at(0);
  const bool power_on = f.kind == Fault::Kind::SensorAbsent || f.kind == Fault::Kind::SelfTestFailure ||
                        f.kind == Fault::Kind::FlashErased;
  if (power_on) {
    // Handed back unapplied, for the caller to build the board anew with it. Once the clock has
    // left 0 the fault is refused even when may_rebuild is set.
    if (may_rebuild && board.clock().now() == 0) return f;
    throw std::invalid_argument(kind + " shapes the board from power-on: give it in the scenario (or, from Python, "
                                       "before the first run)");
  }
  // A fault given without a time strikes now; one at a transfer needs none.
  if (!timed && !f.transfer) f.at = input_time(board.clock().now());
  board.apply(f);
  return std::nullopt;
}

void send_to_board(Board& board, const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) throw std::invalid_argument("nothing to send");
  board.add_serial_input(SerialInput{input_time(board.clock().now()), bytes});
}

}  // namespace kestrel::sim
