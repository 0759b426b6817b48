// Differential tests of our instruction engine against Unicorn: generated
// code of every encoding class and real firmware functions, single-stepped
// side by side. The harness itself is checked first: two references agree,
// and a planted fault in one of them is found and named.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>

#include "sim/cpu/elf_image.h"
#include "tools/lockstep/engine_cpu.h"
#include "tools/lockstep/function_call.h"
#include "tools/lockstep/random_run.h"

namespace kestrel::lockstep {
namespace {

// Puts a second reference in the place of our engine, so a difference that shows up comes from the
// harness or the reference, not from our engine.
CpuFactory reference_factory() {
  return [](const std::vector<MappedWindow>& w) { return std::make_unique<ReferenceCpu>(w); };
}

// The engine factory is made once and captured by value, so the returned factory stays usable
// after this function ends and can build a CPU for each set of windows it is given.
CpuFactory own_factory() {
  EngineFactory engine = own_engine_factory();
  return [engine](const std::vector<MappedWindow>& w) { return std::make_unique<EngineCpu>(engine, w); };
}

std::string summary(const RunStats& stats) {
  std::ostringstream out;
  stats.print(out);
  return out.str();
}

// Runs one seeded batch and hands back its statistics. The fixed seeds passed by the callers keep
// each failure repeatable.
RunStats run(const CpuFactory& ours, std::uint64_t seed, std::uint64_t instructions) {
  Generator generator(seed);
  // The windows come from the generator's own layout, so the generator has to exist before the
  // lockstep does.
  Lockstep lockstep(case_windows(generator.layout()), ours);
  RunStats stats;
  run_cases(lockstep, generator, instructions, stats);
  return stats;
}

// Two references agree on everything; the only thing held against the one
// in the place of our engine is that it runs what a Cortex-M3 lacks.
TEST(LockstepHarness, TwoReferencesAgreeAndEveryEncodingClassRuns) {
  RunStats stats = run(reference_factory(), 7, 60'000);
  // per_class is indexed in parallel with instruction_classes(), so one k serves both.
  for (std::size_t k = 0; k < instruction_classes().size(); ++k) {
    const InstructionClass& c = instruction_classes()[k];
    // Agreement proves nothing about a class that hardly ran, so each class must have run more
    // than 20 times.
    EXPECT_GT(stats.per_class[k], 20u) << c.name;
    if (c.absent_on_m3) {
      // The key has to match the harness's wording exactly. A count of 1 means the entry is
      // present, not that the difference was seen once.
      EXPECT_EQ(stats.differences.count(std::string(c.name) + ": not undefined on ours (executed)"), 1u) << c.name;
    }
  }
  // The loop above asks that the expected differences exist; this one asks that no other kind
  // does.
  for (const auto& [name, d] : stats.differences)
    EXPECT_NE(name.find(": not undefined on ours (executed)"), std::string::npos) << name << "\n" << summary(stats);
}

// Generated encodings are what the generator says they are: every class a
// Cortex-M3 has runs on the reference without an undefined-instruction fault.
TEST(LockstepHarness, GeneratedEncodingsAreDefinedInstructions) {
  Generator generator(11);
  Lockstep lockstep(case_windows(generator.layout()), reference_factory());
  std::vector<std::uint8_t> ram(generator.layout().data_size);
  for (int n = 0; n < 1500; ++n) {
    TestCase c = generator.next();
    // The length is in bytes, while c.code counts halfwords.
    lockstep.write(generator.layout().code_base, c.code.data(), 2 * c.code.size());
    lockstep.set_state(c.initial);
    // Branches go forward only: at most one step per halfword.
    for (std::size_t steps = 0; steps <= c.code.size() && lockstep.state().r[15] != c.end; ++steps) {
      std::uint32_t pc = lockstep.state().r[15];
      // c.at is keyed by the address at which each generated instruction starts, and its entry
      // tells which class the instruction belongs to.
      auto at = c.at.find(pc);
      // Only inside an IT block may a step start elsewhere (the reference stops after an MSR there).
      bool in_it_block = lockstep.state().itstate != 0;
      ASSERT_TRUE(at != c.at.end() || in_it_block) << "a step started inside an instruction at " << std::hex << pc
                                                   << "\n" << lockstep.disassemble(generator.layout().code_base, 40);
      lockstep.step();
      const StepOutcome& o = lockstep.last_outcome();
      // A step that did not begin at a known start cannot be assigned to a class, so it is passed
      // over. This check also keeps the lookup below from dereferencing the end iterator.
      if (o.kind == StepOutcome::Executed || at == c.at.end()) continue;
      const InstructionClass& k = instruction_classes()[at->second.klass];
      // Only an undefined-instruction fault in a class the Cortex-M3 has counts as a failure.
      // Other outcomes, such as a different kind of fault, are acceptable for random code.
      EXPECT_FALSE(o.kind == StepOutcome::Fault && o.fault == sim::FaultKind::UndefinedInstruction && !k.absent_on_m3)
          << k.name << ":\n" << lockstep.disassemble(pc, 5);
      // Whatever stopped the instruction, the rest of this case is dropped; the next one brings
      // its own code and initial state.
      break;
    }
  }
}

// A CPU under test with one planted fault: the reference, except that
// `plant` edits its state after instructions that match.
class FaultyCpu : public SteppedCpu {
 public:
  using Plant = std::function<void(std::uint32_t insn, const CpuState& before, CpuState& after, StepOutcome& outcome,
                                   std::uint8_t* ram)>;
  // Window 0 must be the code and window 1 the data RAM, because step() picks them by position.
  FaultyCpu(const std::vector<MappedWindow>& w, Plant plant) : windows_(w), cpu_(w), plant_(std::move(plant)) {}
  std::string name() const override { return "faulty"; }
  CpuState state() const override { return cpu_.state(); }
  void set_state(const CpuState& s) override { cpu_.set_state(s); }
  void code_changed(std::uint32_t a, std::uint32_t n) override { cpu_.code_changed(a, n); }
  void clear_exclusive() override { cpu_.clear_exclusive(); }
  // Lets the reference execute first, then hands the plant the states on both sides of the
  // instruction and writes the edited result back. The plant therefore only has to describe how
  // the fault deviates from correct behaviour.
  StepOutcome step() override {
    CpuState before = cpu_.state();
    StepOutcome o = cpu_.step();
    CpuState after = cpu_.state();
    // Turns the PC into a host pointer, which holds only while the PC lies inside window 0. It
    // uses the state from before the step, since the PC has moved on by now.
    const std::uint8_t* code = windows_[0].bytes + (before.r[15] - windows_[0].window.base);
    // Puts the first halfword in the upper 16 bits and the second in the lower, each stored
    // little-endian. Bytes 48 41 give 0x4148 in the upper half; after a 16-bit instruction the
    // lower half is just whatever follows it, so plants for those must test upper bits only.
    std::uint32_t insn = std::uint32_t(code[1]) << 24 | code[0] << 16 | code[3] << 8 | code[2];
    plant_(insn, before, after, o, windows_[1].bytes);
    // A faulting instruction must leave the registers as they were, so a plant that only changes
    // the outcome to a fault also loses the result the reference computed. Edits a plant makes to
    // RAM are not rolled back here.
    if (o.kind == StepOutcome::Fault) after = before;
    cpu_.set_state(after);
    return o;
  }

 private:
  std::vector<MappedWindow> windows_;
  ReferenceCpu cpu_;
  Plant plant_;
};

// One fault and the evidence it must leave. Both strings are matched as substrings, so they need
// only the distinctive part of the text.
struct PlantedFault {
  const char* what;
  FaultyCpu::Plant plant;
  const char* difference;  // what the name of the difference class must contain
  const char* mnemonic;    // what the report must show
};

TEST(LockstepHarness, FindsAndNamesAPlantedFault) {
  // Plants get a host pointer to the start of the data window, so a target address needs this base
  // subtracted before it can index RAM.
  const std::uint32_t ram_base = CaseLayout{}.data_base;
  const PlantedFault faults[] = {
      {"16-bit ADCS ignores the carry",
       [](std::uint32_t insn, const CpuState& before, CpuState& after, StepOutcome&, std::uint8_t*) {
         // The top ten bits identify ADCS: 0x4148 >> 6 is 0x105, the same as 0x4140 >> 6. Bit 29
         // of APSR is the carry, and taking one off Rdn undoes its contribution. The flags keep
         // their correct values, so the difference lands under registers.
         if ((insn >> 22) == (0x4140u >> 6) && before.itstate == 0 && (before.apsr >> 29 & 1)) after.r[insn >> 16 & 7]--;
       },
       "data processing (16): registers", "adc"},
      {"SSAT never sets Q",
       [](std::uint32_t insn, const CpuState&, CpuState& after, StepOutcome&, std::uint8_t*) {
         // The mask ignores the shift-direction bit and Rn, so 0xF300 and 0xF320 both match. Bit
         // 27 of APSR is Q.
         if ((insn >> 16 & 0xFFD0) == 0xF300) after.apsr &= ~(1u << 27);
       },
       "ssat/usat: flags", "ssat"},
      {"BL leaves the Thumb bit out of LR",
       [](std::uint32_t insn, const CpuState&, CpuState& after, StepOutcome&, std::uint8_t*) {
         // The first test matches the 11110 prefix, and bits 15, 14 and 12 of the second halfword
         // then single out BL from the other branches.
         if ((insn >> 27) == 0x1E && (insn & 0xD000) == 0xD000) after.r[14] &= ~1u;
       },
       "b<cond>.w/b.w/bl: registers", "bl"},
      {"UDIV by zero traps although DIV_0_TRP is clear",
       [](std::uint32_t insn, const CpuState& before, CpuState&, StepOutcome& o, std::uint8_t*) {
         // Rm, the divisor, is in the low four bits: 0xFBB1F0F2 is udiv r0, r1, r2 and tests r2.
         // It is read from the earlier state because the destination may be the same register.
         if ((insn >> 20) == 0xFBB && before.r[insn & 15] == 0) {
           o.kind = StepOutcome::Fault;
           o.fault = sim::FaultKind::DivideByZero;
         }
       },
       "sdiv/udiv: outcome (ours UsageFault DIVBYZERO, reference executed)", "udiv"},
      {"STRB with an immediate offset stores nothing",
       [ram_base](std::uint32_t insn, const CpuState& before, CpuState&, StepOutcome&, std::uint8_t* ram) {
         if ((insn >> 27) == 0xE && before.itstate == 0) {  // 0x70xx: STRB Rt, [Rn, #imm5]
           // For 0x7051, strb r1, [r2, #1], this picks r2 and an offset of 1. A byte offset needs
           // no scaling.
           std::uint32_t address = before.r[insn >> 19 & 7] + (insn >> 22 & 31);
           // Inverting the byte guarantees a mismatch; leaving the old value could go unnoticed
           // when it equals the one stored.
           ram[address - ram_base] ^= 0xFF;
         }
       },
       "load/store immediate offset (16): memory", "strb"},
      {"the IT state of a case that starts inside an IT block never runs out",
       [](std::uint32_t insn, const CpuState& before, CpuState& after, StepOutcome&, std::uint8_t*) {
         // Opcodes with the high byte 0xBF, which include IT itself, are left alone; after
         // anything else in a block the state is put back instead of advancing.
         if (before.itstate != 0 && (insn >> 24) != 0xBF) after.itstate = before.itstate;
       },
       ": IT state", "differs in: IT"},
  };
  for (const PlantedFault& f : faults) {
    SCOPED_TRACE(f.what);
    FaultyCpu::Plant plant = f.plant;
    RunStats stats = run([plant](const std::vector<MappedWindow>& w) { return std::make_unique<FaultyCpu>(w, plant); },
                         3, 40'000);
    // The table holds only part of each name, so the map is searched by substring rather than by
    // key.
    auto found = std::find_if(stats.differences.begin(), stats.differences.end(),
                              [&](const auto& d) { return d.first.find(f.difference) != std::string::npos; });
    ASSERT_NE(found, stats.differences.end()) << summary(stats);
    // A planted fault must not be filed among the documented differences, or the engine test would
    // overlook a real one like it.
    EXPECT_FALSE(found->second.expected);
    ASSERT_FALSE(found->second.examples.empty());
    EXPECT_NE(found->second.examples[0].find(f.mnemonic), std::string::npos) << found->second.examples[0];
  }
}

// ---- our engine against the reference ----

TEST(LockstepEngine, GeneratedCodeMatchesTheReference) {
  CpuFactory ours = own_factory();
  RunStats stats = run(ours, 20240601, 200'000);
  // Only differences not marked as expected count here; the documented ones are checked by name
  // below.
  EXPECT_EQ(stats.unexpected(), 0u) << summary(stats);
  // The documented difference shows up for every class a Cortex-M3 lacks.
  for (std::size_t k = 0; k < instruction_classes().size(); ++k) {
    if (!instruction_classes()[k].absent_on_m3) continue;
    std::string name = std::string(instruction_classes()[k].name) +
                       ": undefined on the Cortex-M3, executed by the reference (a Cortex-M33)";
    auto found = stats.differences.find(name);
    EXPECT_TRUE(found != stats.differences.end() && found->second.count > 0) << name << "\n" << summary(stats);
  }
}

// With soft-float calls a double travels as two words, low word first. 1.0 is 0x3FF0000000000000,
// so this gives 0 and hi_word gives 0x3FF00000.
std::uint32_t lo_word(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, 8);
  return std::uint32_t(b);
}
std::uint32_t hi_word(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, 8);
  return std::uint32_t(b >> 32);
}
std::uint32_t bits(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, 4);
  return b;
}

// Inverse of lo_word and hi_word. The high word is widened before the shift, as shifting a 32-bit
// value by 32 is undefined.
double as_double(std::uint32_t lo, std::uint32_t hi) {
  std::uint64_t b = std::uint64_t(hi) << 32 | lo;
  double v;
  std::memcpy(&v, &b, 8);
  return v;
}
float as_float(std::uint32_t w) {
  float v;
  std::memcpy(&v, &w, 4);
  return v;
}

// Firmware functions: the soft-float and libm routines the angle maths
// uses, the firmware's own conversion of a quaternion to angles, and the
// C library's block moves, each called with random arguments. Where the
// host computes the same thing, the result is checked too: the calls are
// real calls, not two engines agreeing on garbage.
TEST(LockstepEngine, FirmwareFunctionsMatchTheReference) {
  CpuFactory ours = own_factory();
  sim::ElfImage image = sim::ElfImage::load(std::string(KESTREL_FIRMWARE_DIR) + "/kestrel.elf");
  FunctionLockstep calls(image, ours);
  std::mt19937_64 rng(99);
  auto real = [&](double range) { return std::uniform_real_distribution<double>(-range, range)(rng); };
  // Random bits rather than a random value, so NaNs, infinities, subnormals and extreme exponents
  // can all occur.
  auto any_double = [&] { return as_double(std::uint32_t(rng()), std::uint32_t(rng())); };
  using Args = std::vector<std::uint32_t>;
  using Check = std::function<void(const Args&, std::uint32_t r0, std::uint32_t r1)>;
  // Demands an exact result, except that one NaN is as good as another, since NaN never compares
  // equal to itself. Zeros of either sign also compare equal.
  auto same_double = [](double expected, std::uint32_t r0, std::uint32_t r1) {
    double got = as_double(r0, r1);
    if (std::isnan(expected))
      EXPECT_TRUE(std::isnan(got));
    else
      EXPECT_EQ(got, expected);
  };
  auto same_float = [](float expected, std::uint32_t r0) {
    if (std::isnan(expected))
      EXPECT_TRUE(std::isnan(as_float(r0)));
    else
      EXPECT_EQ(as_float(r0), expected);
  };
  // args runs right before its call and may also prepare target memory. An empty check leaves only
  // the comparison between the two engines.
  struct Function {
    const char* name;
    std::function<Args()> args;
    Check check;
  };
  // Target memory for pointer arguments. The block moves use offsets up to 511 and lengths up to
  // 299, so they stay within the first 810 bytes, and memmove's source and destination can
  // overlap.
  const std::uint32_t scratch = FunctionLockstep::kScratch;
  const Function functions[] = {
      {"asin", [&] { double x = real(1.1); return Args{lo_word(x), hi_word(x)}; },
       [&](const Args& a, std::uint32_t r0, std::uint32_t r1) {
         double x = as_double(a[0], a[1]);
         // Inputs are drawn from -1.1 to 1.1, so some fall outside the domain of asin; those are
         // compared between the engines but not with the host.
         if (std::fabs(x) <= 1) {
           EXPECT_NEAR(as_double(r0, r1), std::asin(x), 1e-15);
         }
       }},
      {"atan2", [&] { double y = real(10), x = real(10); return Args{lo_word(y), hi_word(y), lo_word(x), hi_word(x)}; },
       [&](const Args& a, std::uint32_t r0, std::uint32_t r1) {
         EXPECT_NEAR(as_double(r0, r1), std::atan2(as_double(a[0], a[1]), as_double(a[2], a[3])), 1e-15);
       }},
      {"__aeabi_dadd", [&] { double a = any_double(), b = real(1e6); return Args{lo_word(a), hi_word(a), lo_word(b), hi_word(b)}; },
       [&](const Args& a, std::uint32_t r0, std::uint32_t r1) {
         same_double(as_double(a[0], a[1]) + as_double(a[2], a[3]), r0, r1);
       }},
      {"__aeabi_dmul", [&] { double a = real(1e3), b = any_double(); return Args{lo_word(a), hi_word(a), lo_word(b), hi_word(b)}; },
       [&](const Args& a, std::uint32_t r0, std::uint32_t r1) {
         same_double(as_double(a[0], a[1]) * as_double(a[2], a[3]), r0, r1);
       }},
      {"__aeabi_ddiv", [&] { double a = any_double(), b = real(1e3); return Args{lo_word(a), hi_word(a), lo_word(b), hi_word(b)}; },
       [&](const Args& a, std::uint32_t r0, std::uint32_t r1) {
         same_double(as_double(a[0], a[1]) / as_double(a[2], a[3]), r0, r1);
       }},
      {"__aeabi_fadd", [&] { return Args{bits(float(real(1e4))), std::uint32_t(rng())}; },
       [&](const Args& a, std::uint32_t r0, std::uint32_t) { same_float(as_float(a[0]) + as_float(a[1]), r0); }},
      {"__aeabi_fmul", [&] { return Args{std::uint32_t(rng()), bits(float(real(10)))}; },
       [&](const Args& a, std::uint32_t r0, std::uint32_t) { same_float(as_float(a[0]) * as_float(a[1]), r0); }},
      {"__aeabi_fdiv", [&] { return Args{bits(float(real(1e4))), std::uint32_t(rng())}; },
       [&](const Args& a, std::uint32_t r0, std::uint32_t) { same_float(as_float(a[0]) / as_float(a[1]), r0); }},
      {"__aeabi_d2f", [&] { double a = any_double(); return Args{lo_word(a), hi_word(a)}; },
       [&](const Args& a, std::uint32_t r0, std::uint32_t) { same_float(float(as_double(a[0], a[1])), r0); }},
      {"__aeabi_d2iz", [&] { double a = real(2e9); return Args{lo_word(a), hi_word(a)}; },
       [&](const Args& a, std::uint32_t r0, std::uint32_t) {
         // The inputs stay within 2e9, below 2147483647, so the host's conversion is always
         // defined.
         EXPECT_EQ(std::int32_t(r0), std::int32_t(as_double(a[0], a[1])));
       }},
      {"__aeabi_ldivmod",
       [&] { return Args{std::uint32_t(rng()), std::uint32_t(rng()), std::uint32_t(rng()), std::uint32_t(rng() % 3 ? rng() : 0)}; },
       [&](const Args& a, std::uint32_t r0, std::uint32_t r1) {
         std::int64_t n = std::int64_t(std::uint64_t(a[1]) << 32 | a[0]), d = std::int64_t(std::uint64_t(a[3]) << 32 | a[2]);
         // Division by zero and INT64_MIN / -1 are undefined on the host, so the quotient is not
         // checked for them, though the engines still have to agree. The remainder is not compared
         // with the host at all.
         if (d != 0 && !(n == INT64_MIN && d == -1)) {
           EXPECT_EQ(std::int64_t(std::uint64_t(r1) << 32 | r0), n / d);
         }
       }},
      {"inv_quat_to_angles",
       [&] {
         for (int i = 0; i < 4; ++i) {
           // Scales by 2^30, so 0.5 becomes 536870912. The four components are drawn independently
           // and do not form a unit quaternion in general.
           std::uint32_t q = std::uint32_t(std::int32_t(real(1) * (1 << 30)));
           calls.lockstep().write(scratch + 4 * i, &q, 4);
         }
         // The quaternion fills bytes 0 to 15, so the three output pointers start right after it
         // and do not overlap it.
         return Args{scratch, scratch + 16, scratch + 20, scratch + 24};
       },
       {}},
      {"memmove",
       [&] { return Args{scratch + std::uint32_t(rng() % 512), scratch + std::uint32_t(rng() % 512), std::uint32_t(rng() % 300)}; },
       {}},
      {"memset", [&] { return Args{scratch + std::uint32_t(rng() % 512), std::uint32_t(rng()), std::uint32_t(rng() % 300)}; },
       {}},
  };
  for (const Function& f : functions) {
    SCOPED_TRACE(f.name);
    std::uint64_t steps = 0;
    for (int n = 0; n < 25; ++n) {
      Args a = f.args();
      FunctionLockstep::Result r;
      switch (a.size()) {
        case 2: r = calls.call(f.name, {a[0], a[1]}); break;
        case 3: r = calls.call(f.name, {a[0], a[1], a[2]}); break;
        default: r = calls.call(f.name, {a[0], a[1], a[2], a[3]}); break;
      }
      steps += r.steps;
      // Stops the whole test at the first divergence, before the result is compared with the host.
      ASSERT_FALSE(r.divergence) << r.divergence->report();
      if (f.check) f.check(a, r.r0, r.r1);
    }
    // An average of more than 8 steps per call shows that the routines really ran and did not
    // return at once.
    EXPECT_GT(steps, 25u * 8);
  }
}

}  // namespace
}  // namespace kestrel::lockstep
