// Lockstep runs of generated cases: counts per encoding class and per class
// of difference, with the first reports of each difference class kept.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tools/lockstep/generator.h"
#include "tools/lockstep/lockstep.h"

namespace kestrel::lockstep {

struct RunStats {
  std::uint64_t cases = 0;
  std::uint64_t instructions = 0;  // generated instructions that ran (an IT block counts all it holds)
  std::vector<std::uint64_t> per_class = std::vector<std::uint64_t>(instruction_classes().size());
  // Difference class -> how often; `expected` marks the documented reference differences.
  struct Difference {
    std::uint64_t count = 0;
    bool expected = false;
    std::vector<std::string> examples;  // the first few full reports
  };
  std::map<std::string, Difference> differences;
  // What the reference wrapper corrected in Unicorn's reports (ReferenceCpu::corrections()).
  std::map<std::string, std::uint64_t> reference_corrections;
  // Cases that ended with both CPUs stopping alike (a fault, SVC, ...), by how.
  std::map<std::string, std::uint64_t> stopped_alike;

  std::uint64_t unexpected() const;
  void print(std::ostream& out) const;
};

// The windows a generated case runs in.
std::vector<Window> case_windows(const CaseLayout& layout);

// Runs cases from `generator` until at least `instructions` have run.
void run_cases(Lockstep& lockstep, Generator& generator, std::uint64_t instructions, RunStats& stats,
               unsigned examples_per_class = 2);

// Names a difference: the instruction class and what differs, or a
// documented difference of the reference.
struct DifferenceClass {
  std::string name;
  bool expected;
};
// `generated`: what the generator made at the PC (nothing when unknown).
DifferenceClass classify(const Divergence& d, const GeneratedInstruction* generated);

}  // namespace kestrel::lockstep
