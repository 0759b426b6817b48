#include "sim/base/duration.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kestrel::sim {

std::optional<Cycles> parse_duration(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const char* begin = text.c_str();
  char* end = nullptr;
  double value = std::strtod(begin, &end);
  if (end == begin || !std::isfinite(value) || value < 0) return std::nullopt;
  std::string unit(end);
  double scale;
  if (unit.empty() || unit == "s")
    scale = 1.0;
  else if (unit == "ms")
    scale = 1e-3;
  else if (unit == "us")
    scale = 1e-6;
  else if (unit == "ns")
    scale = 1e-9;
  else
    return std::nullopt;
  double cycles = std::round(value * scale * kCoreHz);
  if (cycles > 1e18) return std::nullopt;
  return static_cast<Cycles>(cycles);
}

std::string format_time(Cycles c) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6f s", seconds_from_cycles(c));
  return buf;
}

}  // namespace kestrel::sim
