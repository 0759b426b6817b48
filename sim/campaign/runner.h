// Runs the cases of a campaign on the host's cores: each case is its own
// Board, built from the case's scenario, run for the campaign's board time,
// observed through its serial line and classified. Cases share nothing but
// the (read-only) firmware image, so the results do not depend on how many
// threads run them or in which order.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <vector>

#include "sim/campaign/campaign.h"
#include "sim/campaign/classify.h"
#include "sim/campaign/report.h"
#include "sim/cpu/elf_image.h"
#include "sim/cpu/engine.h"

namespace kestrel::sim::campaign {

// Runs one case and returns what it showed; counts the instructions it ran
// into `coverage` when given (see sim/coverage/coverage.h).
Observation run_case(const ElfImage& image, const Campaign& campaign, const Case& c,
                     CoverageCounts* coverage = nullptr);

struct Progress {
  std::size_t done = 0;
  std::size_t total = 0;
  std::array<std::size_t, kClasses> counts{};
};
// Told after each case, one call at a time (from the worker threads).
using ProgressFn = std::function<void(const CaseResult& result, const Progress& progress)>;

// Runs the cases with the given indices on `jobs` threads; results in the
// order of `indices`. An error in a case (not a firmware failure, which is a
// class) stops the run and is thrown once all threads have stopped. With
// `coverage`, every case's instruction counts are added to it.
std::vector<CaseResult> run_cases(const ElfImage& image, const Campaign& campaign,
                                  const std::vector<std::size_t>& indices, unsigned jobs,
                                  const ProgressFn& on_done = {}, CoverageCounts* coverage = nullptr);

}  // namespace kestrel::sim::campaign
