// Writes a scenario back as YAML in the format load_scenario() reads
// (scenarios/README.md). What it writes reads back to the same Scenario,
// number for number and cycle for cycle, so a run recorded at the live page
// replays exactly.
#pragma once

#include <string>

#include "sim/world/scenario.h"

namespace kestrel::sim {

std::string write_scenario(const Scenario& scenario);

// A board time as a duration that parse_duration() reads back to exactly
// `t`: "1.234567s" for whole microseconds, seconds to 17 digits otherwise.
std::string exact_duration(Cycles t);

}  // namespace kestrel::sim
