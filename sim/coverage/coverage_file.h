// A run's coverage written to a tracefile, as the front ends ask for it
// (kestrel-sim --coverage FILE, the Python module's Board(coverage=...)).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "sim/coverage/coverage.h"
#include "sim/coverage/lcov.h"

namespace kestrel::sim::coverage {

class CoverageFile {
 public:
  // Checks before the run that `path` can be written and that the image has
  // the debug information coverage needs; throws std::runtime_error naming
  // the option, the file and the problem.
  CoverageFile(std::string option, std::string path, const std::string& elf_path, TracefileOptions options);

  // Counts what `cpu` executes from now on; throws std::invalid_argument
  // naming the option when its engine cannot count (the Unicorn reference).
  void attach(CortexM3& cpu);
  // Stops counting and writes the file whole (std::runtime_error when it
  // cannot be written).
  void write();

  // The counts written: runs counted elsewhere (a campaign's cases) add theirs here.
  CoverageCounts& counts() { return counts_; }
  const CodeMap& map() const { return map_; }
  const std::string& path() const { return path_; }

 private:
  std::string option_, path_;
  CodeMap map_;
  TracefileOptions options_;
  std::optional<Recorder> recorder_;
  CoverageCounts counts_;
};

}  // namespace kestrel::sim::coverage
