// Firmware coverage from simulated runs: the instruction counts of a run
// (sim/cpu/engine.h, CoverageCounts), kept for an image's code, added up over
// runs, and written as an lcov tracefile (lcov.h). Coverage only watches:
// a run computes the same with it as without it.
#pragma once

#include <cstdint>

#include "sim/cpu/cortex_m3.h"
#include "sim/cpu/engine.h"
#include "sim/coverage/code_map.h"

namespace kestrel::sim::coverage {

// Zeroed counts over the image's code.
CoverageCounts counts_for(const CodeMap& map);

// Adds the counts of a run to `total`; both must cover the same range
// (std::invalid_argument otherwise).
void add(CoverageCounts& total, const CoverageCounts& run);

// Counts what a core executes while it lives (our own engine only: the
// Unicorn reference refuses, std::invalid_argument).
class Recorder {
 public:
  Recorder(CortexM3& cpu, const CodeMap& map);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  const CoverageCounts& counts() const { return counts_; }

 private:
  CortexM3& cpu_;
  CoverageCounts counts_;
};

}  // namespace kestrel::sim::coverage
