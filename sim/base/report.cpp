#include "sim/base/report.h"

#include <cstdio>

namespace kestrel::sim {

void Reporter::report(const std::string& source, const std::string& key, const std::string& message) {
  if (muted_) return;
  auto& count = seen_[{source, key}];
  if (count++ > 0) return;
  reports_.push_back(Report{clock_.now(), source, message});
  if (sink_) sink_(reports_.back());
}

bool Reporter::any_from(const std::string& source) const {
  for (const auto& r : reports_)
    if (r.source == source) return true;
  return false;
}

bool Reporter::contains(const std::string& source, const std::string& text) const {
  for (const auto& r : reports_)
    if (r.source == source && r.message.find(text) != std::string::npos) return true;
  return false;
}

std::string hex(std::uint32_t value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%0*X", digits, static_cast<unsigned>(value));
  return buf;
}

}  // namespace kestrel::sim
