#include "tools/lockstep/random_run.h"

#include <cstdio>
#include <iomanip>

namespace kestrel::lockstep {

std::vector<Window> case_windows(const CaseLayout& layout) {
  return {Window{layout.code_base, layout.code_size, false, true},
          Window{layout.data_base, layout.data_size, true, false}};
}

std::uint64_t RunStats::unexpected() const {
  std::uint64_t n = 0;
  for (const auto& [name, d] : differences)
    if (!d.expected) n += d.count;
  return n;
}

void RunStats::print(std::ostream& out) const {
  out << cases << " cases, " << instructions << " instructions\n\nper encoding class:\n";
  const auto& classes = instruction_classes();
  for (std::size_t k = 0; k < classes.size(); ++k)
    out << "  " << std::setw(12) << per_class[k] << "  " << classes[k].name << '\n';
  out << "\ndifferences: " << (differences.empty() ? "none" : "") << '\n';
  for (const auto& [name, d] : differences)
    out << "  " << std::setw(12) << d.count << "  " << (d.expected ? "expected   " : "UNEXPECTED ") << name << '\n';
  out << "\ncases ended by the same stop on both:" << (stopped_alike.empty() ? " none" : "") << '\n';
  for (const auto& [name, n] : stopped_alike) out << "  " << std::setw(12) << n << "  " << name << '\n';
  out << "\nreference reports corrected: " << (reference_corrections.empty() ? "none" : "") << '\n';
  for (const auto& [name, n] : reference_corrections) out << "  " << std::setw(12) << n << "  " << name << '\n';
  for (const auto& [name, d] : differences) {
    if (d.expected && d.examples.size() > 1) continue;
    for (const std::string& e : d.examples) out << "\n[" << name << "]\n" << e;
  }
}

DifferenceClass classify(const Divergence& d, const GeneratedInstruction* generated) {
  const auto& classes = instruction_classes();
  int instruction_class = generated ? generated->klass : -1;
  std::string what = instruction_class >= 0 ? classes[instruction_class].name : "unknown instruction";
  bool absent = instruction_class >= 0 && classes[instruction_class].absent_on_m3;
  if (absent) {
    bool ours_undefined = d.ours_outcome.kind == StepOutcome::Fault &&
                          d.ours_outcome.fault == sim::FaultKind::UndefinedInstruction && d.ours == d.before;
    if (ours_undefined && d.reference_outcome.kind != StepOutcome::Fault)
      return {what + ": undefined on the Cortex-M3, executed by the reference (a Cortex-M33)", true};
    return {what + ": not undefined on ours (" + to_string(d.ours_outcome) + ")", false};
  }
  // ARMv7-M requires word alignment of LDM, STM, LDRD and STRD whatever
  // CCR.UNALIGN_TRP says (ARMv7-M ARM A3.2.1); Unicorn 2.0.1 runs them.
  if (generated && generated->unaligned && d.reference_outcome.kind == StepOutcome::Executed &&
      d.ours_outcome.kind == StepOutcome::Fault && d.ours_outcome.fault == sim::FaultKind::Unaligned)
    return {what + ": unaligned, the reference runs it instead of the UsageFault (UNALIGNED) ARMv7-M requires", true};
  std::string fields;
  auto add = [&](const std::string& f) { fields += (fields.empty() ? "" : ", ") + f; };
  // When the outcomes differ, so does the state after them: the outcome names it.
  if (d.outcome_differs())
    return {what + ": outcome (ours " + to_string(d.ours_outcome) + ", reference " + to_string(d.reference_outcome) + ")",
            false};
  bool regs = false;
  for (unsigned n = 0; n < 15; ++n) regs |= d.ours.r[n] != d.reference.r[n];
  if (regs) add("registers");
  if (d.ours.r[15] != d.reference.r[15]) add("pc");
  if (d.ours.apsr != d.reference.apsr) add("flags");
  if (d.ours.itstate != d.reference.itstate) add("IT state");
  if (!d.memory.empty()) add("memory");
  return {what + ": " + fields, false};
}

namespace {

constexpr unsigned kVariants = 4;

void record(RunStats& stats, const DifferenceClass& dc, const std::string& report, unsigned examples_per_class) {
  RunStats::Difference& entry = stats.differences[dc.name];
  ++entry.count;
  entry.expected = dc.expected;
  if (entry.examples.size() < examples_per_class) entry.examples.push_back(report);
}

void run_case(Lockstep& lockstep, const TestCase& c, RunStats& stats, unsigned examples_per_class) {
  if (c.uses_exclusive) lockstep.clear_exclusive();
  lockstep.set_state(c.initial);
  // Branches only go forward: a case needs at most one step per instruction.
  for (std::size_t steps = 0; steps <= c.code.size(); ++steps) {
    std::uint32_t pc = lockstep.state().r[15];
    if (pc == c.end) break;
    auto at = c.at.find(pc);
    int klass = at == c.at.end() ? -1 : at->second.klass;
    CpuState before = lockstep.state();
    std::optional<Divergence> d = lockstep.step();
    if (klass >= 0) {
      stats.instructions += at->second.count;
      stats.per_class[klass] += at->second.count;
    } else {
      ++stats.instructions;
    }
    if (d) {
      record(stats, classify(*d, at == c.at.end() ? nullptr : &at->second), d->report(), examples_per_class);
      lockstep.resync();
      return;
    }
    // Both agree, but on an instruction a Cortex-M3 does not have they must
    // agree on an undefined-instruction fault.
    const StepOutcome& o = lockstep.last_outcome();
    if (klass >= 0 && instruction_classes()[klass].absent_on_m3 && o.kind == StepOutcome::Executed) {
      record(stats, {std::string(instruction_classes()[klass].name) + ": not undefined on ours (" + to_string(o) + ")", false},
             lockstep.disassemble(pc, 1) + "\nbefore:\n" + to_string(before) + "\n", examples_per_class);
      return;
    }
    if (o.kind != StepOutcome::Executed) {
      ++stats.stopped_alike[to_string(o)];
      return;
    }
  }
}

}  // namespace

void run_cases(Lockstep& lockstep, Generator& generator, std::uint64_t instructions, RunStats& stats,
               unsigned examples_per_class) {
  const CaseLayout& layout = generator.layout();
  std::vector<std::uint8_t> bytes(layout.code_size);
  if (stats.cases == 0) {
    generator.fill(bytes);
    lockstep.write(layout.code_base, bytes.data(), bytes.size());
  }
  std::uint64_t target = stats.instructions + instructions;
  while (stats.instructions < target) {
    if (stats.cases % 64 == 0) {
      bytes.resize(layout.data_size);
      generator.fill(bytes);
      lockstep.write(layout.data_base, bytes.data(), bytes.size());
    }
    TestCase c = generator.next();
    lockstep.write(layout.code_base, c.code.data(), 2 * c.code.size());
    // Each block runs from several random states: the reference translates
    // it once for all of them.
    for (unsigned variant = 0; variant < kVariants; ++variant) {
      if (variant) generator.vary(c);
      ++stats.cases;
      run_case(lockstep, c, stats, examples_per_class);
    }
  }
  stats.reference_corrections = lockstep.reference().corrections();
}

}  // namespace kestrel::lockstep
