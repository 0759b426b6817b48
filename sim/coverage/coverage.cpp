#include "sim/coverage/coverage.h"

#include <stdexcept>

namespace kestrel::sim::coverage {

CoverageCounts counts_for(const CodeMap& map) {
  CoverageCounts c;
  c.base = map.base;
  c.size = map.size;
  c.reached.assign(map.size / 2, 0);
  c.not_taken.assign(map.size / 2, 0);
  return c;
}

void add(CoverageCounts& total, const CoverageCounts& run) {
  if (total.base != run.base || total.size != run.size || total.reached.size() != run.reached.size() ||
      total.not_taken.size() != run.not_taken.size())
    throw std::invalid_argument("coverage counts of different code ranges cannot be added");
  for (std::size_t i = 0; i < run.reached.size(); ++i) {
    total.reached[i] += run.reached[i];
    total.not_taken[i] += run.not_taken[i];
  }
}

Recorder::Recorder(CortexM3& cpu, const CodeMap& map) : cpu_(cpu), counts_(counts_for(map)) {
  cpu_.set_coverage(&counts_);
}

Recorder::~Recorder() { cpu_.set_coverage(nullptr); }

}  // namespace kestrel::sim::coverage
