// Inputs a person or a script gives a running board (a debugger's monitor
// commands, the Python module), in the words the scenario files use. Each
// takes effect at the board's present time, rounded up to the next whole
// microsecond so that board.scenario() states it exactly and replays the run.
// Bad input throws std::invalid_argument (or ScenarioError for a fault's
// fields) with a message for the person.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/board/board.h"

namespace kestrel::sim {

// The next whole microsecond of board time at or after `now`.
Cycles input_time(Cycles now);

// Turns the board from where it rests to (roll, pitch, yaw) degrees about a
// fixed axis, from now (or from the end of the motion given so far), in
// `over` when given, else at `rate_dps`. Returns when the turn ends.
Cycles turn_board(Board& board, double roll, double pitch, double yaw, std::optional<Cycles> over,
                  double rate_dps = 90);

// A tap now along "x", "y" or "z", "up" or "down".
void tap_board(Board& board, const std::string& axis, const std::string& direction, double strength_g = 2.0,
               Cycles duration = cycles_from_ms(10));

// A fault of a scenario's kind with its keys as YAML scalars ({"at", "2s"},
// {"transfer", "12"}). One that strikes at a time strikes now unless `at` is
// given. Faults that shape the board from power-on cannot be added to a
// running board: they are returned for a caller that builds the board anew,
// and refused otherwise.
std::optional<Fault> add_board_fault(Board& board, const std::string& kind,
                                     const std::vector<std::pair<std::string, std::string>>& fields,
                                     bool may_rebuild = false);

// Bytes that start to arrive on PA10 now.
void send_to_board(Board& board, const std::vector<std::uint8_t>& bytes);

}  // namespace kestrel::sim
