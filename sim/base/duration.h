// Board-time durations as users write them: "500ms", "10s", "250us", "2.5s".
#pragma once

#include <optional>
#include <string>

#include "sim/base/clock.h"

namespace kestrel::sim {

// Parses a duration into core cycles. A bare number means seconds. Returns
// nothing for text that is not a non-negative number with an optional unit
// of s, ms, us or ns.
std::optional<Cycles> parse_duration(const std::string& text);

// "1.250000 s" style rendering for messages.
std::string format_time(Cycles c);

}  // namespace kestrel::sim
