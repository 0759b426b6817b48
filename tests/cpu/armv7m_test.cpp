// The ARMv7-M engine on its own: small assembled sequences (armv7m_snippets.S)
// and compiled C (armv7m_workload.c) run with a trivial host, checked for
// results, flags, exits, fault precision and time.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "sim/cpu/armv7m/armv7m_engine.h"
#include "sim/cpu/elf_image.h"

extern "C" {
std::uint32_t wl_crc32(const std::uint8_t* p, std::uint32_t n);
void wl_sort(std::int32_t* a, std::uint32_t n);
std::uint32_t wl_mix(std::uint32_t seed, std::uint32_t rounds);
std::uint64_t wl_div64(std::uint64_t a, std::uint64_t b);
std::int64_t wl_mul64(std::int64_t a, std::int64_t b);
std::uint32_t wl_float(std::uint32_t seed, std::uint32_t n);
std::uint32_t wl_count(std::uint32_t n);
}

namespace kestrel::sim {

void PrintTo(const Exit& e, std::ostream* os) {
  static const char* const kKinds[] = {"Deadline",        "Yield",          "Break",      "BranchToSelf",
                                       "ExceptionReturn", "SupervisorCall", "Breakpoint", "WaitForInterrupt",
                                       "StackLimit",      "Fault"};
  *os << kKinds[e.kind] << " fault=" << int(e.fault) << " address=0x" << std::hex << e.address;
}

namespace {

constexpr std::uint32_t kFlash = 0x08000000, kSram = 0x20000000, kSramSize = 64 * 1024;
constexpr std::uint32_t kStackTop = kSram + kSramSize;
constexpr std::uint32_t kMmio = 0x40000000, kMmioSize = 0x1000;
constexpr std::uint32_t kThumb = 1u << 24;
constexpr std::uint32_t kN = 8, kZ = 4, kC = 2, kV = 1;  // APSR flags as a nibble
constexpr std::uint32_t kQ = 1u << 27;

// Peripheral space: a window of registers that remembers writes, logs every
// access with the time it saw, and can ask the engine to stop on one address.
class TestHost : public EngineHost {
 public:
  struct Access {
    bool write;
    std::uint32_t address;
    unsigned size;
    std::uint32_t value;
    Cycles at;
    std::uint32_t pc;  // the engine's PC during the access
  };
  bool mmio_read(std::uint32_t address, unsigned size, std::uint32_t& value) override {
    if (address - kMmio >= kMmioSize) return false;
    value = registers[address];
    log.push_back({false, address, size, value, clock->now(), engine->reg(15)});
    if (address == exit_on) engine->request_exit();
    return true;
  }
  bool mmio_write(std::uint32_t address, unsigned size, std::uint32_t value) override {
    if (address - kMmio >= kMmioSize) return false;
    registers[address] = value;
    log.push_back({true, address, size, value, clock->now(), engine->reg(15)});
    if (address == exit_on) engine->request_exit();
    if (after_write) after_write();
    return true;
  }
  bool at_break(std::uint32_t pc) override { return carry_on && carry_on(pc); }
  std::function<void()> after_write;
  std::function<bool(std::uint32_t pc)> carry_on;  // at_break's answer (none: stop)
  Clock* clock = nullptr;
  Engine* engine = nullptr;
  std::uint32_t exit_on = 0;
  std::map<std::uint32_t, std::uint32_t> registers;
  std::vector<Access> log;
};

class Armv7mTest : public ::testing::Test {
 protected:
  Armv7mTest() : flash_(512 * 1024), sram_(kSramSize) {
    for (const ElfSegment& s : image().segments())
      if (s.load_address >= kFlash && s.load_address - kFlash + s.bytes.size() <= flash_.size())
        std::memcpy(flash_.data() + (s.load_address - kFlash), s.bytes.data(), s.bytes.size());
    host_.clock = &clock_;
    new_engine();
  }

  // A fresh engine on the same memory: nothing decoded, reset state.
  // `translate`: with the translation tier (where the host has one).
  void new_engine(bool translate = true) {
    std::vector<MemoryRegion> regions = {
        {kFlash, std::uint32_t(flash_.size()), flash_.data(), false, true},
        {kSram, kSramSize, sram_.data(), true, true},
    };
    cpu_ = make_armv7m_engine(clock_, host_, regions, translate);
    host_.engine = cpu_.get();
    cpu_->set_reg(13, kStackTop);
    cpu_->set_sysreg(SysReg::Xpsr, kThumb);
  }

  static const ElfImage& image() {
    static const ElfImage elf = ElfImage::load(ARMV7M_TEST_ELF);
    return elf;
  }
  static std::uint32_t at(const std::string& symbol) { return image().address_of(symbol); }

  Exit run(const std::string& snippet, std::uint64_t max_instructions = 100000) {
    cpu_->set_reg(15, at(snippet));
    return cpu_->run(kNever, max_instructions);
  }
  void set(std::initializer_list<std::pair<unsigned, std::uint32_t>> regs) {
    for (auto [n, v] : regs) cpu_->set_reg(n, v);
  }
  void set_flags(std::uint32_t nzcv, std::uint32_t ipsr = 0) {
    cpu_->set_sysreg(SysReg::Xpsr, nzcv << 28 | kThumb | ipsr);
  }
  std::uint32_t flags() const { return cpu_->sysreg(SysReg::Xpsr) >> 28; }
  std::uint32_t itstate() const {
    std::uint32_t x = cpu_->sysreg(SysReg::Xpsr);
    return ((x >> 25) & 3) | ((x >> 8) & 0xFC);
  }
  std::uint32_t r(unsigned n) const { return cpu_->reg(n); }

  std::uint32_t word(std::uint32_t address) const {
    std::uint32_t v;
    std::memcpy(&v, &sram_[address - kSram], 4);
    return v;
  }
  void put_word(std::uint32_t address, std::uint32_t v) { std::memcpy(&sram_[address - kSram], &v, 4); }
  std::uint8_t byte(std::uint32_t address) const { return sram_[address - kSram]; }

  // Calls a workload function with up to four argument words; r0 (and r1) come back.
  std::uint64_t call(const std::string& function, std::vector<std::uint32_t> args) {
    for (unsigned i = 0; i < args.size(); ++i) cpu_->set_reg(i, args[i]);
    cpu_->set_reg(13, kStackTop);
    cpu_->set_reg(14, at("return_trap") | 1);
    cpu_->set_reg(15, at(function));
    Exit e = cpu_->run(kNever, 100'000'000);
    EXPECT_EQ(e.kind, Exit::Breakpoint) << function;
    EXPECT_EQ(r(15), at("return_trap")) << function;
    return std::uint64_t(r(1)) << 32 | r(0);
  }

  static void expect_exit(const Exit& e, Exit::Kind kind, std::uint32_t address = 0) {
    EXPECT_EQ(e.kind, kind) << ::testing::PrintToString(e);
    if (address != 0) {
      EXPECT_EQ(e.address, address) << ::testing::PrintToString(e);
    }
  }
  static void expect_fault(const Exit& e, FaultKind fault) {
    EXPECT_EQ(e.kind, Exit::Fault) << ::testing::PrintToString(e);
    EXPECT_EQ(e.fault, fault) << ::testing::PrintToString(e);
  }

  std::vector<std::uint8_t> flash_, sram_;
  Clock clock_;
  TestHost host_;
  std::unique_ptr<Engine> cpu_;
};

// ------------------------------------------------------------------ data processing

TEST_F(Armv7mTest, ArithmeticLogicalAndShiftFlags) {
  struct Case {
    const char* snippet;
    std::uint32_t r0, r1, flags_in, r2, flags_out;
  };
  constexpr std::uint32_t kKept = 0xDEAD0000;  // r2 before: compares write nothing
  const Case cases[] = {
      {"f_adds", 0x7FFFFFFF, 1, 0, 0x80000000, kN | kV},
      {"f_adds", 0xFFFFFFFF, 1, 0, 0, kZ | kC},
      {"f_adds", 0x80000000, 0x80000000, 0, 0, kZ | kC | kV},
      {"f_subs", 0, 1, 0, 0xFFFFFFFF, kN},
      {"f_subs", 5, 5, 0, 0, kZ | kC},
      {"f_subs", 0x80000000, 1, 0, 0x7FFFFFFF, kC | kV},
      {"f_adcs", 0xFFFFFFFE, 1, kC, 0, kZ | kC},
      {"f_adcs", 1, 2, 0, 3, 0},
      {"f_sbcs", 5, 3, 0, 1, kC},
      {"f_sbcs", 5, 3, kC, 2, kC},
      {"f_rsbs0", 0, 0, 0, 0, kZ | kC},
      {"f_rsbs0", 1, 0, 0, 0xFFFFFFFF, kN},
      {"f_cmp", 3, 5, 0, kKept, kN},
      {"f_cmp", 0x80000000, 1, 0, kKept, kC | kV},
      {"f_cmn", 0xFFFFFFFF, 1, 0, kKept, kZ | kC},
      {"f_lsls_reg", 0x80000001, 1, kV, 2, kC | kV},  // V untouched by shifts
      {"f_lsls_reg", 0x80000001, 32, 0, 0, kZ | kC},
      {"f_lsls_reg", 0x80000001, 33, kC, 0, kZ},
      {"f_lsls_reg", 0x80000001, 0, kC, 0x80000001, kN | kC},  // by zero: carry kept
      {"f_lsls_reg", 0x80000001, 0x101, 0, 2, kC},             // only the bottom byte counts
      {"f_lsrs_32", 0x80000000, 0, 0, 0, kZ | kC},
      {"f_asrs_32", 0x80000000, 0, 0, 0xFFFFFFFF, kN | kC},
      {"f_asrs_32", 0x7FFFFFFF, 0, kC, 0, kZ},
      {"f_rors_reg", 1, 1, 0, 0x80000000, kN | kC},
      {"f_rors_reg", 1, 32, kC, 1, 0},
      {"f_rors_reg", 0x80000000, 32, 0, 0x80000000, kN | kC},
      {"f_rrxs", 1, 0, kC, 0x80000000, kN | kC},
      {"f_rrxs", 2, 0, 0, 1, 0},
      {"f_ands_rotated", 0xFFFFFFFF, 0, kV, 0x80000000, kN | kC | kV},  // C from the rotated immediate
      {"f_ands_plain", 0x100, 0, kC, 0, kZ | kC},                       // plain immediate keeps C
      {"f_lsls_w", 0x80000000, 0, 0, 0, kZ | kC},
      {"f_teq_shifted", 1, 3, 0, kKept, kZ | kC},  // the shifter's carry out
      {"f_muls", 0x10000, 0x10000, kC | kV, 0, kZ | kC | kV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.snippet) + " r0=" + std::to_string(c.r0) + " r1=" + std::to_string(c.r1));
    set({{0, c.r0}, {1, c.r1}, {2, kKept}});
    set_flags(c.flags_in);
    expect_exit(run(c.snippet), Exit::Breakpoint);
    EXPECT_EQ(r(2), c.r2);
    EXPECT_EQ(flags(), c.flags_out);
  }
}

TEST_F(Armv7mTest, BitFieldSaturationDivideAndByteOperations) {
  struct Case {
    const char* snippet;
    std::uint32_t r0, r1, r2_in, r2;
    bool q;
  };
  const Case cases[] = {
      {"v_clz", 0x00010000, 0, 0, 15, false},
      {"v_clz", 0, 0, 0, 32, false},
      {"v_rbit", 0x12345678, 0, 0, 0x1E6A2C48, false},
      {"v_rev", 0x12345678, 0, 0, 0x78563412, false},
      {"v_rev16", 0x12345678, 0, 0, 0x34127856, false},
      {"v_revsh", 0x12345680, 0, 0, 0xFFFF8056, false},
      {"v_sxtb_ror8", 0x1234F000, 0, 0, 0xFFFFFFF0, false},
      {"v_uxth_ror16", 0x12345678, 0, 0, 0x1234, false},
      {"v_ubfx", 0x12345678, 0, 0, 0x67, false},
      {"v_sbfx", 0x92345678, 0, 0, 0xFFFFFFF9, false},
      {"v_bfi", 0xABC, 0, 0xFFFFFFFF, 0xFFFABCFF, false},
      {"v_bfc", 0, 0, 0x12345678, 0, false},
      {"v_mla", 3, 4, 5, 17, false},
      {"v_mls", 3, 4, 5, 0xFFFFFFF9, false},
      {"v_movw_movt", 0, 0, 0, 0x12345678, false},
      {"v_orn_imm", 1, 0, 0, 0xFFFF00FF, false},
      {"v_addw", 1, 0, 0, 4096, false},
      {"v_ror_imm_operand", 1, 0x12345678, 0, 0x81234568, false},
      {"v_sdiv", std::uint32_t(-7), 2, 0, std::uint32_t(-3), false},
      {"v_sdiv", 0x80000000, 0xFFFFFFFF, 0, 0x80000000, false},
      {"v_sdiv", 7, 0, 0xAAAA, 0, false},  // no trap: the quotient is zero
      {"v_udiv", 0xFFFFFFFF, 2, 0, 0x7FFFFFFF, false},
      {"v_udiv", 5, 0, 0xAAAA, 0, false},
      {"v_ssat8", 300, 0, 0, 127, true},
      {"v_ssat8", std::uint32_t(-300), 0, 0, 0xFFFFFF80, true},
      {"v_ssat8", 5, 0, 0, 5, false},
      {"v_usat8", std::uint32_t(-5), 0, 0, 0, true},
      {"v_usat8", 300, 0, 0, 255, true},
      {"v_usat8", 200, 0, 0, 200, false},
      {"v_ssat_asr", 0x7FFFFFF0, 0, 0, 0x7FFF, true},
      {"v_ssat_asr", 0xFFFF0000, 0, 0, 0xFFFFF000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.snippet) + " r0=" + std::to_string(c.r0) + " r1=" + std::to_string(c.r1));
    set({{0, c.r0}, {1, c.r1}, {2, c.r2_in}});
    set_flags(0);
    expect_exit(run(c.snippet), Exit::Breakpoint);
    EXPECT_EQ(r(2), c.r2);
    EXPECT_EQ((cpu_->sysreg(SysReg::Xpsr) & kQ) != 0, c.q);
  }
}

TEST_F(Armv7mTest, LongMultipliesUseAllSixtyFourBits) {
  struct Case {
    const char* snippet;
    std::uint32_t r0, r1;
    std::uint64_t acc, result;
  };
  const Case cases[] = {
      {"l_umull", 0xFFFFFFFF, 0xFFFFFFFF, 0, 0xFFFFFFFE00000001ull},
      {"l_smull", 0xFFFFFFFF, 0xFFFFFFFF, 0, 1},
      {"l_smull", 0x80000000, 2, 0, 0xFFFFFFFF00000000ull},
      {"l_umlal", 0xFFFFFFFF, 2, 0x100000001ull, 0x2FFFFFFFFull},
      {"l_smlal", std::uint32_t(-2), 3, 10, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.snippet);
    set({{0, c.r0}, {1, c.r1}, {2, std::uint32_t(c.acc)}, {3, std::uint32_t(c.acc >> 32)}});
    expect_exit(run(c.snippet), Exit::Breakpoint);
    EXPECT_EQ(std::uint64_t(r(3)) << 32 | r(2), c.result);
  }
}

TEST_F(Armv7mTest, DivideByZeroFaultsOnlyWhenTrapped) {
  cpu_->set_traps(false, true);
  for (const char* snippet : {"v_sdiv", "v_udiv"}) {
    SCOPED_TRACE(snippet);
    set({{0, 7}, {1, 0}, {2, 0xAAAA}});
    Exit e = run(snippet);
    expect_fault(e, FaultKind::DivideByZero);
    EXPECT_EQ(r(15), at(snippet));
    EXPECT_EQ(r(2), 0xAAAAu);
  }
}

// ------------------------------------------------------------------ IT blocks

TEST_F(Armv7mTest, ItBlockConditionsAndStateAfterEachStep) {
  // ITETE EQ: 0x0B, then the state shifts left through NE, EQ, NE and ends.
  const std::uint32_t expected_it[] = {0x0B, 0x16, 0x0C, 0x18, 0x00};
  for (bool eq : {true, false}) {
    SCOPED_TRACE(eq ? "Z set" : "Z clear");
    set({{1, 0}, {2, 0}, {3, 0}, {4, 0}});
    std::uint32_t flags_in = eq ? kZ | kC : kC;
    set_flags(flags_in);
    cpu_->set_reg(15, at("it_itete"));
    for (std::uint32_t it : expected_it) {
      expect_exit(cpu_->run(kNever, 1), Exit::Deadline);
      EXPECT_EQ(itstate(), it);
    }
    EXPECT_EQ(r(1), eq ? 1u : 0u);
    EXPECT_EQ(r(2), eq ? 0u : 2u);
    EXPECT_EQ(r(3), eq ? 3u : 0u);
    EXPECT_EQ(r(4), eq ? 0u : 0xFFFFFFFCu);
    EXPECT_EQ(flags(), flags_in);  // 16-bit ADD/SUB inside the block leave the flags alone
    EXPECT_EQ(r(15), at("it_itete") + 10);
  }
}

TEST_F(Armv7mTest, ItBlockSkipsLoadsBranchesAndSeesItsOwnFlagChanges) {
  set({{0, 0x30000000}, {2, 0}});  // nothing answers at r0
  set_flags(kZ);
  expect_exit(run("it_skipped_load"), Exit::Breakpoint);
  EXPECT_EQ(r(2), 1u);

  for (bool eq : {true, false}) {
    set({{1, 0}});
    set_flags(eq ? kZ : 0);
    expect_exit(run("it_branch_last"), Exit::Breakpoint);
    EXPECT_EQ(r(1), eq ? 1u : 9u);
  }

  set_flags(0);
  expect_exit(run("it_bkpt"), Exit::Breakpoint, 1);

  for (std::uint32_t r0 : {4u, 5u}) {
    set({{0, r0}, {1, 0}});
    set_flags(kZ);
    expect_exit(run("it_cmp_inside"), Exit::Breakpoint);
    EXPECT_EQ(r(1), r0 == 5 ? 7u : 0u);
  }
}

// ------------------------------------------------------------------ loads and stores

TEST_F(Armv7mTest, AddressingFormsAndWriteback) {
  const std::uint32_t base = kSram + 0x110;
  auto fill = [&] {
    for (std::uint32_t i = 0; i < 0x40; ++i) sram_[0x100 + i] = std::uint8_t(0x80 | i);
  };
  auto sext8 = [](std::uint32_t v) { return std::uint32_t(std::int32_t(std::int8_t(v))); };
  auto half = [&](std::uint32_t a) { return std::uint32_t(byte(a) | byte(a + 1) << 8); };
  struct Case {
    const char* snippet;
    std::uint32_t r1, r2;
    std::vector<std::pair<unsigned, std::uint32_t>> regs;        // expected registers
    std::vector<std::pair<std::uint32_t, std::uint32_t>> words;  // expected memory
  };
  fill();
  const std::vector<Case> cases = {
      {"m_ldr_pre", 0, 0, {{2, word(base + 4)}, {0, base + 4}}, {}},
      {"m_ldr_post", 0, 0, {{2, word(base)}, {0, base - 4}}, {}},
      {"m_ldr_reg_lsl", 3, 0, {{2, word(base + 12)}, {0, base}}, {}},
      {"m_ldrsb", 0, 0, {{2, sext8(byte(base + 1))}}, {}},
      {"m_ldrsh_neg", 0, 0, {{2, std::uint32_t(std::int32_t(std::int16_t(half(base - 2))))}}, {}},
      {"m_ldrb_post", 0, 0, {{2, byte(base)}, {0, base + 1}}, {}},
      {"m_strh_pre", 0xBEEF, 0, {{0, base + 2}}, {{base, (0xBEEFu << 16) | half(base)}}},
      {"m_strb_reg", 5, 0, {{0, base}}, {{base + 4, (word(base + 4) & 0xFFFF00FF) | 0x0500}}},
      {"m_ldrd_pre", 0, 0, {{2, word(base + 8)}, {3, word(base + 12)}, {0, base + 8}}, {}},
      {"m_strd_post", 0x11111111, 0x22222222, {{0, base - 8}}, {{base, 0x11111111}, {base + 4, 0x22222222}}},
      {"m_stmdb", 1, 2, {{0, base - 12}}, {{base - 12, 1}, {base - 8, 2}, {base - 4, 0x33}}},
      {"m_ldmia", 0, 0, {{1, word(base)}, {2, word(base + 4)}, {3, word(base + 8)}, {0, base + 12}}, {}},
      {"m_ldmia_base_in_list", 0, 0, {{0, word(base)}, {1, word(base + 4)}}, {}},
      {"m_ldrt", 0, 0, {{2, word(base + 4)}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.snippet);
    fill();
    set({{0, base}, {1, c.r1}, {2, c.r2}, {3, 0x33}});
    expect_exit(run(c.snippet), Exit::Breakpoint);
    for (auto [n, v] : c.regs) EXPECT_EQ(r(n), v) << "r" << n;
    for (auto [a, v] : c.words) EXPECT_EQ(word(a), v) << std::hex << a;
  }
}

TEST_F(Armv7mTest, StackLiteralAndSpRelativeAccesses) {
  set({{1, 1}, {2, 2}, {14, 3}});
  expect_exit(run("m_push_pop"), Exit::Breakpoint);
  EXPECT_EQ(r(3), 1u);
  EXPECT_EQ(r(4), 2u);
  EXPECT_EQ(r(5), 3u);
  EXPECT_EQ(r(13), kStackTop);
  EXPECT_EQ(word(kStackTop - 4), 3u);  // LR went highest

  expect_exit(run("m_literal"), Exit::Breakpoint);
  EXPECT_EQ(r(2), 0x12345678u);
  EXPECT_EQ(r(3), 0xAAAA5555u);
  EXPECT_EQ(r(4), 0x0F0F0F0Fu);

  set({{13, kStackTop - 16}, {1, 0x5A5A}});
  expect_exit(run("m_sp_relative"), Exit::Breakpoint);
  EXPECT_EQ(r(2), 0x5A5Au);
  EXPECT_EQ(r(3), kStackTop - 8);

  // SP bits [1:0] read as zero however they are written.
  set({{0, kSram + 0x1003}});
  expect_exit(run("m_mov_sp"), Exit::Breakpoint);
  EXPECT_EQ(r(13), kSram + 0x1000);
}

TEST_F(Armv7mTest, ExclusiveMonitor) {
  const std::uint32_t a = kSram + 0x200;
  put_word(a, 41);
  set({{0, a}});
  expect_exit(run("x_pair"), Exit::Breakpoint);
  EXPECT_EQ(r(2), 0u);
  EXPECT_EQ(word(a), 42u);

  // Each of these leaves the monitor closed: the store does not happen.
  for (const char* snippet : {"x_strex_alone", "x_clrex_between", "x_other_address"}) {
    SCOPED_TRACE(snippet);
    put_word(a, 7);
    put_word(a + 4, 8);
    set({{0, a}, {1, 99}});
    expect_exit(run(snippet), Exit::Breakpoint);
    EXPECT_EQ(r(2), 1u);
    EXPECT_EQ(word(a), 7u);
    EXPECT_EQ(word(a + 4), 8u);
  }

  // A STREX after a successful one fails: the monitor closes on every STREX.
  expect_exit(run("x_pair"), Exit::Breakpoint);
  expect_exit(run("x_strex_alone"), Exit::Breakpoint);
  EXPECT_EQ(r(2), 1u);

  // Exception entry or return in between (the host clears the monitor).
  expect_exit(run("x_host_clears_ldrex"), Exit::Breakpoint);
  cpu_->clear_exclusive();
  expect_exit(run("x_strex_alone"), Exit::Breakpoint);
  EXPECT_EQ(r(2), 1u);

  put_word(a, 0x11223344);
  set({{3, 0xA5A5}});
  expect_exit(run("x_strex_b_h"), Exit::Breakpoint);
  EXPECT_EQ(r(2), 0u);
  EXPECT_EQ(r(4), 0u);
  EXPECT_EQ(r(1), 0x33A5u);  // LDREXH after STREXB saw the stored byte
  EXPECT_EQ(word(a), 0x1122A5A5u);

  set({{0, a + 2}});
  Exit e = run("x_ldrex_unaligned");
  expect_fault(e, FaultKind::Unaligned);
}

// ------------------------------------------------------------------ faults

TEST_F(Armv7mTest, FaultStopsAtTheInstructionWithNoPartialWriteback) {
  // POP of four words from eight bytes below the end of SRAM: the third load
  // meets nothing. The three instructions before it have retired.
  set({{4, 0x4444}, {5, 0x5555}, {13, kStackTop - 8}});
  Cycles start = clock_.now();
  std::uint64_t before = cpu_->instructions();
  Exit e = run("fault_pop");
  expect_fault(e, FaultKind::DataBusError);
  EXPECT_EQ(e.address, kStackTop);
  EXPECT_FALSE(e.write);
  EXPECT_EQ(r(15), at("fault_pop") + 6);
  EXPECT_EQ(r(0), 3u);
  EXPECT_EQ(r(1), 7u);
  EXPECT_EQ(r(4), 0x4444u);
  EXPECT_EQ(r(5), 0x5555u);
  EXPECT_EQ(r(13), kStackTop - 8);
  EXPECT_EQ(cpu_->instructions() - before, 3u);
  EXPECT_EQ(clock_.now() - start, 3u);

  set({{1, kSram + 0x102}, {2, 0x2222}});
  e = run("fault_ldm_unaligned");
  expect_fault(e, FaultKind::Unaligned);
  EXPECT_EQ(r(15), at("fault_ldm_unaligned") + 2);
  EXPECT_EQ(r(1), kSram + 0x102);
  EXPECT_EQ(r(2), 0x2222u);

  set({{1, 0x2FFFFFFC}});
  e = run("fault_ldr_pre_unmapped");
  expect_fault(e, FaultKind::DataBusError);
  EXPECT_EQ(e.address, 0x30000000u);
  EXPECT_EQ(r(1), 0x2FFFFFFCu);

  std::uint32_t flash_word;
  std::memcpy(&flash_word, flash_.data(), 4);
  set({{1, kFlash}});
  e = run("fault_store_flash");
  expect_fault(e, FaultKind::DataBusError);
  EXPECT_EQ(e.address, kFlash);
  EXPECT_TRUE(e.write);
  EXPECT_EQ(r(15), at("fault_store_flash") + 2);
  EXPECT_EQ(std::memcmp(&flash_word, flash_.data(), 4), 0);
}

TEST_F(Armv7mTest, InstructionsOutsideTheCortexM3SetFault) {
  struct Case {
    const char* snippet;
    std::uint32_t offset;  // of the faulting instruction
    FaultKind fault;
  };
  const Case cases[] = {
      {"undef_tt", 2, FaultKind::UndefinedInstruction},     // ARMv8-M
      {"undef_sxtab", 2, FaultKind::UndefinedInstruction},  // DSP extension
      {"undef_qadd", 0, FaultKind::UndefinedInstruction},   // DSP extension
      {"undef_udf", 0, FaultKind::UndefinedInstruction},   {"nocp_vfp", 0, FaultKind::NoCoprocessor},
      {"nocp_mrc", 0, FaultKind::NoCoprocessor},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.snippet);
    set({{0, 0}, {1, kSram}, {2, 0}});
    Exit e = run(c.snippet);
    expect_fault(e, c.fault);
    EXPECT_EQ(r(15), at(c.snippet) + c.offset);
    EXPECT_EQ(r(0), c.offset ? 1u : 0u);  // the MOVS before it retired, nothing after
  }
}

TEST_F(Armv7mTest, UnalignedAccessesAndTheirTrap) {
  const std::uint32_t a = kSram + 0x300;
  for (std::uint32_t i = 0; i < 16; ++i) sram_[0x300 + i] = std::uint8_t(i + 1);
  set({{0, a + 1}});
  expect_exit(run("u_ldr"), Exit::Breakpoint);
  EXPECT_EQ(r(2), 0x05040302u);
  set({{0, a + 5}, {1, 0xCAFE}});
  expect_exit(run("u_strh"), Exit::Breakpoint);
  EXPECT_EQ(byte(a + 5), 0xFE);
  EXPECT_EQ(byte(a + 6), 0xCA);

  // Peripherals see the bytes of an unaligned word separately.
  host_.registers = {{kMmio + 1, 0x11}, {kMmio + 2, 0x22}, {kMmio + 3, 0x33}, {kMmio + 4, 0x44}};
  set({{0, kMmio + 1}});
  expect_exit(run("u_ldr"), Exit::Breakpoint);
  EXPECT_EQ(r(2), 0x44332211u);
  ASSERT_EQ(host_.log.size(), 4u);
  for (const auto& access : host_.log) EXPECT_EQ(access.size, 1u);

  // Doubleword and multiple transfers are never unaligned, trap or not.
  for (const char* snippet : {"u_ldrd", "u_stm"}) {
    SCOPED_TRACE(snippet);
    set({{0, a + 2}, {2, 0x77}, {3, 0x88}});
    expect_fault(run(snippet), FaultKind::Unaligned);
    EXPECT_EQ(r(15), at(snippet));
    EXPECT_EQ(r(2), 0x77u);
  }

  cpu_->set_traps(true, false);
  for (const char* snippet : {"u_ldr", "u_strh"}) {
    SCOPED_TRACE(snippet);
    set({{0, a + 1}, {2, 0x77}});
    expect_fault(run(snippet), FaultKind::Unaligned);
    EXPECT_EQ(r(15), at(snippet));
    EXPECT_EQ(r(2), 0x77u);
  }
  set({{0, a + 4}});
  expect_exit(run("u_ldr"), Exit::Breakpoint);  // aligned is fine under the trap
}

// ------------------------------------------------------------------ branches

TEST_F(Armv7mTest, ExceptionReturnInHandlerModeOnly) {
  const std::uint32_t ipsr_svcall = 11;
  set_flags(0, ipsr_svcall);
  set({{14, 0xFFFFFFF9}});
  Exit e = run("e_bx_lr");
  expect_exit(e, Exit::ExceptionReturn, 0xFFFFFFF9);
  EXPECT_EQ(r(15), at("e_bx_lr"));

  set({{13, kStackTop - 8}, {4, 0}});
  put_word(kStackTop - 8, 0x44);
  put_word(kStackTop - 4, 0xFFFFFFFD);
  e = run("e_pop_pc");
  expect_exit(e, Exit::ExceptionReturn, 0xFFFFFFFD);
  EXPECT_EQ(r(4), 0x44u);
  EXPECT_EQ(r(13), kStackTop);

  set({{13, kStackTop - 4}});
  put_word(kStackTop - 4, 0xFFFFFFF1);
  e = run("e_ldr_pc_post");
  expect_exit(e, Exit::ExceptionReturn, 0xFFFFFFF1);
  EXPECT_EQ(r(13), kStackTop);

  put_word(kSram + 0x400, 5);
  put_word(kSram + 0x404, 0xFFFFFFE9);
  set({{0, kSram + 0x400}});
  e = run("e_ldm_pc");
  expect_exit(e, Exit::ExceptionReturn, 0xFFFFFFE9);
  EXPECT_EQ(r(1), 5u);
  EXPECT_EQ(r(0), kSram + 0x408);

  // A handler's ordinary return address is just a branch.
  set({{14, at("return_trap") | 1}});
  expect_exit(run("e_bx_lr"), Exit::Breakpoint);
  EXPECT_EQ(r(15), at("return_trap"));

  // Thread mode: the same value is a branch into memory that cannot execute.
  set_flags(0);
  set({{14, 0xFFFFFFF9}});
  e = run("e_bx_lr");
  expect_fault(e, FaultKind::FetchBusError);
  EXPECT_EQ(e.address, 0xFFFFFFF8u);
}

TEST_F(Armv7mTest, BranchToEvenAddressRaisesInvalidStateThere) {
  for (bool decoded_before : {false, true}) {
    SCOPED_TRACE(decoded_before ? "target decoded before" : "target not decoded yet");
    set_flags(0);
    if (decoded_before) expect_exit(run("t_break_mid"), Exit::Breakpoint);
    set({{0, at("t_break_mid")}});
    Exit e = run("b_bx_even");
    expect_fault(e, FaultKind::InvalidState);
    EXPECT_EQ(r(15), at("t_break_mid"));
    EXPECT_EQ(cpu_->sysreg(SysReg::Xpsr) & kThumb, 0u);
  }

  set_flags(0);
  set({{0, at("return_trap") | 1}});
  expect_exit(run("b_blx_reg"), Exit::Breakpoint);
  EXPECT_EQ(r(14), (at("b_blx_reg") + 2) | 1);
}

TEST_F(Armv7mTest, TableBranchesCompareAndBranchAndCalls) {
  for (std::uint32_t i = 0; i < 3; ++i) {
    set({{0, i}});
    expect_exit(run("b_tbb"), Exit::Breakpoint);
    EXPECT_EQ(r(1), 10 + i);
  }
  set({{0, 1}});
  expect_exit(run("b_tbh"), Exit::Breakpoint);
  EXPECT_EQ(r(1), 21u);

  set({{0, 0}});
  expect_exit(run("b_cbz_cbnz"), Exit::Breakpoint);
  EXPECT_EQ(r(1), 4u);
  set({{0, 1}});
  expect_exit(run("b_cbz_cbnz"), Exit::Breakpoint);
  EXPECT_EQ(r(1), 1u);

  expect_exit(run("b_bl"), Exit::Breakpoint);
  EXPECT_EQ(r(1), 5u);
  EXPECT_EQ(r(2), (at("b_bl") + 4) | 1);
}

TEST_F(Armv7mTest, CoverageCountsRetiredInstructionsAndTheOnesWithoutEffect) {
  CoverageCounts counts;
  counts.base = kFlash;
  counts.size = 64 * 1024;
  counts.reached.assign(counts.size / 2, 0);
  counts.not_taken.assign(counts.size / 2, 0);
  cpu_->set_coverage(&counts);
  auto reached = [&](std::uint32_t a) { return counts.reached[(a - kFlash) / 2]; };
  auto not_taken = [&](std::uint32_t a) { return counts.not_taken[(a - kFlash) / 2]; };

  // An IT block with Z clear: the EQ instructions retire without effect.
  set_flags(kC);
  expect_exit(run("it_itete"), Exit::Breakpoint);
  const std::uint32_t it = at("it_itete");
  for (std::uint32_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reached(it + 2 * i), 1u);
    EXPECT_EQ(not_taken(it + 2 * i), i == 1 || i == 3 ? 1u : 0u);
  }
  EXPECT_EQ(reached(it + 10), 0u);  // the BKPT stops the run before it retires

  // B<c> taken twice then not; CBZ taken, its fall-through never reached, CBNZ falling through.
  expect_exit(run("b_cond_loop"), Exit::Breakpoint);
  const std::uint32_t loop = at("b_cond_loop");
  EXPECT_EQ(reached(loop + 2), 3u);
  EXPECT_EQ(reached(loop + 4), 3u);
  EXPECT_EQ(not_taken(loop + 4), 1u);
  set({{0, 0}});
  expect_exit(run("b_cbz_cbnz"), Exit::Breakpoint);
  const std::uint32_t cb = at("b_cbz_cbnz");
  EXPECT_EQ(reached(cb + 2), 1u);
  EXPECT_EQ(not_taken(cb + 2), 0u);
  EXPECT_EQ(reached(cb + 4), 0u);
  EXPECT_EQ(reached(cb + 6), 1u);
  EXPECT_EQ(not_taken(cb + 6), 1u);

  // Compiled code: every retired instruction counted once, and counting
  // changes neither the result nor the time under either timing mode.
  for (bool cycle_model : {false, true}) {
    SCOPED_TRACE(cycle_model ? "cycle model" : "one cycle");
    CoreTiming timing;
    timing.cycle_model = cycle_model;
    std::uint64_t results[2], cycles[2];
    for (bool counting : {false, true}) {
      new_engine();
      cpu_->set_timing(timing);
      std::fill(counts.reached.begin(), counts.reached.end(), 0);
      cpu_->set_coverage(counting ? &counts : nullptr);
      results[counting] = call("wl_mix", {7, 50});
      cycles[counting] = cpu_->cycles();
      if (counting) {
        std::uint64_t sum = 0;
        for (std::uint64_t n : counts.reached) sum += n;
        EXPECT_EQ(sum, cpu_->instructions());
      }
    }
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(cycles[0], cycles[1]);
  }
}

// ------------------------------------------------------------------ time and exits

TEST_F(Armv7mTest, DeadlineIsExactAndMaxInstructionsBounds) {
  set({{0, 0}});
  cpu_->set_reg(15, at("t_loop"));
  expect_exit(cpu_->run(clock_.now() + 7), Exit::Deadline);
  EXPECT_EQ(clock_.now(), 7u);
  EXPECT_EQ(cpu_->instructions(), 7u);
  EXPECT_EQ(r(0), 4u);
  EXPECT_EQ(r(15), at("t_loop") + 2);

  expect_exit(cpu_->run(clock_.now()), Exit::Deadline);  // due already: nothing runs
  EXPECT_EQ(cpu_->instructions(), 7u);

  expect_exit(cpu_->run(kNever, 1), Exit::Deadline);
  EXPECT_EQ(cpu_->instructions(), 8u);
  EXPECT_EQ(r(15), at("t_loop"));

  // A deadline in the middle of straight-line code.
  set({{0, kMmio}});
  cpu_->set_reg(15, at("t_mmio_run"));
  expect_exit(cpu_->run(clock_.now() + 3), Exit::Deadline);
  EXPECT_EQ(r(15), at("t_mmio_run") + 6);
  EXPECT_EQ(r(1), 2u);
}

TEST_F(Armv7mTest, HostSeesInstructionStartTimeAndCanEndTheRun) {
  host_.exit_on = kMmio;  // the load in the second instruction
  set({{0, kMmio}});
  Cycles start = clock_.now();
  Exit e = run("t_mmio_run");
  expect_exit(e, Exit::Yield);
  EXPECT_EQ(r(15), at("t_mmio_run") + 4);  // the load completed
  EXPECT_EQ(cpu_->instructions(), 2u);
  ASSERT_EQ(host_.log.size(), 1u);
  EXPECT_EQ(host_.log[0].at, start + 1);
  EXPECT_EQ(host_.log[0].pc, at("t_mmio_run") + 2);

  cpu_->run(kNever);
  ASSERT_EQ(host_.log.size(), 2u);
  EXPECT_TRUE(host_.log[1].write);
  EXPECT_EQ(host_.log[1].address, kMmio + 4);
  EXPECT_EQ(host_.log[1].at, start + 3);
  EXPECT_EQ(host_.log[1].pc, at("t_mmio_run") + 6);
  EXPECT_EQ(cpu_->instructions(), 6u);
}

TEST_F(Armv7mTest, ExitsForSystemInstructions) {
  Exit e = run("t_branch_to_self");
  expect_exit(e, Exit::BranchToSelf);
  EXPECT_EQ(r(15), at("t_branch_to_self") + 2);
  EXPECT_EQ(cpu_->instructions(), 1u);

  e = run("t_svc");
  expect_exit(e, Exit::SupervisorCall, 42);
  EXPECT_EQ(r(15), at("t_svc") + 2);

  e = run("t_wfi");
  expect_exit(e, Exit::WaitForInterrupt);
  EXPECT_EQ(r(15), at("t_wfi") + 2);
}

TEST_F(Armv7mTest, MaskWritesYieldAndFollowTheArchitecture) {
  Exit e = run("t_cpsid");
  expect_exit(e, Exit::Yield);
  EXPECT_EQ(r(15), at("t_cpsid") + 2);
  EXPECT_EQ(cpu_->sysreg(SysReg::Primask), 1u);

  set({{0, 0x40}});
  e = run("t_msr_basepri");
  expect_exit(e, Exit::Yield);
  EXPECT_EQ(cpu_->sysreg(SysReg::Basepri), 0x40u);
  expect_exit(cpu_->run(kNever), Exit::Breakpoint);
  EXPECT_EQ(r(1), 0x40u);

  // BASEPRI_MAX only raises the priority mask (a lower non-zero value).
  struct Case {
    std::uint32_t before, write, after;
  };
  for (Case c : {Case{0x40, 0x20, 0x20}, Case{0x40, 0x60, 0x40}, Case{0x40, 0, 0x40}, Case{0, 0x80, 0x80}}) {
    cpu_->set_sysreg(SysReg::Basepri, c.before);
    set({{0, c.write}});
    expect_exit(run("t_basepri_max"), Exit::Yield);
    EXPECT_EQ(cpu_->sysreg(SysReg::Basepri), c.after);
  }

  // Unprivileged thread code cannot mask anything.
  cpu_->set_sysreg(SysReg::Primask, 0);
  cpu_->set_sysreg(SysReg::Control, 1);
  expect_exit(run("t_cpsid"), Exit::Yield);
  EXPECT_EQ(cpu_->sysreg(SysReg::Primask), 0u);
}

TEST_F(Armv7mTest, ControlSelectsTheProcessStack) {
  set({{0, kSram + 0x8000}});
  expect_exit(run("t_control_psp"), Exit::Breakpoint);
  EXPECT_EQ(r(2), kSram + 0x8000);  // SP is now the process stack
  EXPECT_EQ(r(3), kStackTop);
  EXPECT_EQ(r(13), kSram + 0x8000);
  EXPECT_EQ(cpu_->sysreg(SysReg::Msp), kStackTop);
  EXPECT_EQ(cpu_->sysreg(SysReg::Psp), kSram + 0x8000);

  // Handler mode always runs on the main stack.
  cpu_->set_sysreg(SysReg::Xpsr, kThumb | 15);
  EXPECT_EQ(r(13), kStackTop);
  cpu_->set_sysreg(SysReg::Xpsr, kThumb);
  EXPECT_EQ(r(13), kSram + 0x8000);
}

TEST_F(Armv7mTest, ProgramStatusReadsAndWrites) {
  set_flags(kN | kC, 0);
  set({{0, 0x58000000}});  // Z, V, Q
  expect_exit(run("t_mrs_xpsr"), Exit::Breakpoint);
  EXPECT_EQ(r(1), 0xA0000000u);  // EPSR reads as zero
  EXPECT_EQ(r(2), 0xA0000000u);
  EXPECT_EQ(cpu_->sysreg(SysReg::Xpsr), 0x58000000u | kThumb);
}

TEST_F(Armv7mTest, StackLimitStopsTheRunAtTheNextBranch) {
  expect_exit(run("t_stack_push"), Exit::Breakpoint);  // decoded, branch target included
  cpu_->set_reg(13, kStackTop);
  cpu_->set_stack_limit(kStackTop - 8);
  Exit e = run("t_stack_push");
  expect_exit(e, Exit::StackLimit);
  EXPECT_EQ(r(13), kStackTop - 16);
  EXPECT_EQ(r(15), at("t_stack_push") + 4);  // after the branch, before the BKPT
}

TEST_F(Armv7mTest, BreaksStopBeforeTheInstructionAndResume) {
  const std::uint32_t target = at("t_break_mid") + 4;
  for (bool decoded_before : {false, true}) {
    SCOPED_TRACE(decoded_before ? "set on decoded code" : "set before decoding");
    new_engine();
    if (decoded_before) expect_exit(run("t_break_mid"), Exit::Breakpoint);
    cpu_->set_break(target, true);
    set({{0, 0}, {1, 0}, {2, 0}});
    Exit e = run("t_break_mid");
    expect_exit(e, Exit::Break);
    EXPECT_EQ(r(15), target);
    EXPECT_EQ(r(1), 2u);
    EXPECT_EQ(r(2), 0u);
    expect_exit(cpu_->run(kNever, 100, false), Exit::Break);  // still there
    expect_exit(cpu_->run(kNever, 100, true), Exit::Breakpoint);
    EXPECT_EQ(r(2), 3u);
    // Resuming elsewhere does not skip the break further on.
    cpu_->set_reg(15, at("t_break_mid"));
    expect_exit(cpu_->run(kNever, 100, true), Exit::Break);
    EXPECT_EQ(r(15), target);
    cpu_->set_break(target, false);
    expect_exit(run("t_break_mid"), Exit::Breakpoint);
  }
}

TEST_F(Armv7mTest, HostCarriesOnPastABreakWithoutAnExit) {
  // The host skips the instruction at the break (as a skipped delay call
  // returns at once) and charges 5 cycles for it; the run goes on.
  const std::uint32_t target = at("t_break_mid") + 4;
  cpu_->set_break(target, true);
  std::vector<std::pair<std::uint32_t, Cycles>> seen;
  host_.carry_on = [&](std::uint32_t pc) {
    seen.push_back({pc, clock_.now()});
    cpu_->charge(5);
    cpu_->set_reg(15, pc + 2);
    return true;
  };
  set({{0, 0}, {1, 0}, {2, 0}, {3, 0}});
  Cycles start = clock_.now();
  expect_exit(run("t_break_mid"), Exit::Breakpoint);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, target);
  EXPECT_EQ(seen[0].second, start + 2) << "the clock is up to date when the host is asked";
  EXPECT_EQ(r(2), 0u) << "the instruction at the break did not run";
  EXPECT_EQ(r(3), 4u);
  EXPECT_EQ(clock_.now(), start + 3 + 5);
}

TEST_F(Armv7mTest, HostLowersTheDeadlineDuringTheRun) {
  // t_mmio_run writes at its fourth instruction, one cycle each: board time 3.
  struct Case {
    Cycles lower_to;       // from inside the write
    Cycles run_deadline;   // the run's own
    Cycles ends_at;        // board time at the stop
    std::uint32_t pc;      // offset of the next instruction
  };
  const Case cases[] = {
      {4, kNever, 4, 8},   // right after the store
      {5, kNever, 5, 10},  // one instruction further
      {2, kNever, 4, 8},   // already passed: the store still completes
      {9, 5, 5, 10},       // later than the run's own deadline: no effect
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "lowered to " << c.lower_to << ", run to " << c.run_deadline);
    new_engine();
    Cycles start = clock_.now();
    host_.after_write = [&] { cpu_->lower_deadline(start + c.lower_to); };
    set({{0, kMmio}});
    cpu_->set_reg(15, at("t_mmio_run"));
    expect_exit(cpu_->run(c.run_deadline == kNever ? kNever : start + c.run_deadline), Exit::Deadline);
    EXPECT_EQ(clock_.now() - start, c.ends_at);
    EXPECT_EQ(r(15), at("t_mmio_run") + c.pc);
    host_.after_write = nullptr;
    expect_exit(cpu_->run(kNever), Exit::Breakpoint);  // the next run has its own deadline
  }
}

TEST_F(Armv7mTest, StoresIntoCodeInSramTakeEffect) {
  const std::uint32_t code = kSram + 0x1000;
  const std::uint32_t size = at("smc_store_end") - at("smc_store");
  std::memcpy(&sram_[code - kSram], &flash_[at("smc_store") - kFlash], size);
  const std::uint32_t patched = code + 8;  // "movs r3, #1"

  // Decoded first, then overwritten by the run itself.
  set({{1, 0x2301}, {3, 0}});
  cpu_->set_reg(15, code);
  expect_exit(cpu_->run(kNever), Exit::Breakpoint);
  EXPECT_EQ(r(3), 1u);
  set({{1, 0x2305}});  // movs r3, #5
  cpu_->set_reg(15, code);
  expect_exit(cpu_->run(kNever), Exit::Breakpoint);
  EXPECT_EQ(r(3), 5u);

  // Changed behind the engine's back, then announced.
  sram_[patched - kSram] = 6;  // movs r3, #6
  cpu_->code_changed(patched, 2);
  set({{1, 0x2306}});
  cpu_->set_reg(15, code + 6);
  expect_exit(cpu_->run(kNever), Exit::Breakpoint);
  EXPECT_EQ(r(3), 6u);
}

// ------------------------------------------------------------------ compiled code

TEST_F(Armv7mTest, CompiledCodeComputesWhatTheHostComputes) {
  std::vector<std::uint8_t> data(256);
  for (unsigned i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 7 + 3);
  std::memcpy(&sram_[0x800], data.data(), data.size());
  EXPECT_EQ(call("wl_crc32", {kSram + 0x800, 256}) & 0xFFFFFFFF, wl_crc32(data.data(), 256));

  std::vector<std::int32_t> values(64);
  for (unsigned i = 0; i < values.size(); ++i) values[i] = std::int32_t((i * 2654435761u) ^ 0x5A5A5A5A);
  std::memcpy(&sram_[0xA00], values.data(), values.size() * 4);
  call("wl_sort", {kSram + 0xA00, std::uint32_t(values.size())});
  wl_sort(values.data(), std::uint32_t(values.size()));
  EXPECT_EQ(std::memcmp(&sram_[0xA00], values.data(), values.size() * 4), 0);

  for (std::uint32_t seed : {1u, 0xDEADBEEFu, 0x80000000u}) {
    SCOPED_TRACE(seed);
    EXPECT_EQ(call("wl_mix", {seed, 3000}) & 0xFFFFFFFF, wl_mix(seed, 3000));
    EXPECT_EQ(call("wl_float", {seed, 200}) & 0xFFFFFFFF, wl_float(seed, 200));
  }
  const std::uint64_t a = 0xFEDCBA9876543210ull, b = 0x1234567ull;
  EXPECT_EQ(call("wl_div64", {std::uint32_t(a), std::uint32_t(a >> 32), std::uint32_t(b), std::uint32_t(b >> 32)}),
            wl_div64(a, b));
  const std::int64_t c = -0x123456789ll, d = 0x7654321ll;
  EXPECT_EQ(std::int64_t(call("wl_mul64", {std::uint32_t(c), std::uint32_t(std::uint64_t(c) >> 32), std::uint32_t(d),
                                           std::uint32_t(std::uint64_t(d) >> 32)})),
            wl_mul64(c, d));
  EXPECT_EQ(call("wl_count", {1000}) & 0xFFFFFFFF, wl_count(1000));
}

// Free runs chain from run to run through branches; one-instruction runs go
// through the full boundary every time. Both must end in the same state at
// the same cycle under every timing the board can set.
TEST_F(Armv7mTest, FreeRunsChargeWhatSingleStepsCharge) {
  struct Mode {
    const char* name;
    CoreTiming timing;
  };
  const Mode modes[] = {
      {"one cycle", {false, 0, true, 1, 1}},
      {"cycle model, 2 wait states, prefetch", {true, 2, true, 1, 1}},
      {"cycle model, 2 wait states, no prefetch, HCLK 8 MHz", {true, 2, false, 9, 1}},
      {"cycle model, HCLK 48 MHz", {true, 1, true, 3, 2}},
  };
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.name);
    std::uint64_t results[2], cycles[2], retired[2], ticks[2];
    for (bool stepping : {false, true}) {
      new_engine();
      cpu_->set_timing(m.timing);
      const Cycles start = clock_.now();
      set({{0, 0x1234}, {1, 400}, {13, kStackTop}, {14, at("return_trap") | 1}, {15, at("wl_mix")}});
      Exit e;
      do e = cpu_->run(kNever, stepping ? 1 : 100'000'000);
      while (stepping && e.kind == Exit::Deadline);
      expect_exit(e, Exit::Breakpoint);
      results[stepping] = r(0);
      cycles[stepping] = cpu_->cycles();
      retired[stepping] = cpu_->instructions();
      ticks[stepping] = clock_.now() - start;
    }
    EXPECT_EQ(results[0], wl_mix(0x1234, 400));
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(cycles[0], cycles[1]);
    EXPECT_EQ(retired[0], retired[1]);
    EXPECT_EQ(ticks[0], ticks[1]);
  }
}

// ------------------------------------------------------------------ translation tier

// The board's timings: the tier bakes each into its translations.
struct TimingCase {
  const char* name;
  CoreTiming timing;
};
const TimingCase kTimings[] = {
    {"one cycle", {false, 0, true, 1, 1}},
    {"cycle model, 2 wait states, prefetch", {true, 2, true, 1, 1}},
    {"cycle model, 2 wait states, no prefetch, HCLK 8 MHz", {true, 2, false, 9, 1}},
    {"cycle model, HCLK 48 MHz", {true, 1, true, 3, 2}},
};

// Everything a run leaves behind that the tier could get wrong.
struct Outcome {
  std::vector<std::uint32_t> regs;
  std::uint32_t xpsr;
  std::uint64_t cycles, retired;
  Cycles ticks;
  std::vector<std::uint8_t> sram;
  bool operator==(const Outcome&) const = default;
};

class TranslationTest : public Armv7mTest {
 protected:
  Outcome outcome(Cycles start) const {
    Outcome o;
    for (unsigned n = 0; n < 16; ++n) o.regs.push_back(r(n));
    o.xpsr = cpu_->sysreg(SysReg::Xpsr);
    o.cycles = cpu_->cycles();
    o.retired = cpu_->instructions();
    o.ticks = clock_.now() - start;
    o.sram = sram_;
    return o;
  }
  // Runs each workload in turn on a fresh engine, with or without the tier,
  // in runs of at most `slice` instructions, each up to `deadline_step`
  // ticks from where the run before ended.
  Outcome workloads(bool translate, const CoreTiming& timing, std::uint64_t slice = 100'000'000,
                    Cycles deadline_step = kNever) {
    std::fill(sram_.begin(), sram_.end(), 0);
    for (unsigned i = 0; i < 256; ++i) sram_[0x800 + i] = std::uint8_t(i * 7 + 3);
    for (unsigned i = 0; i < 64; ++i) put_word(kSram + 0xA00 + 4 * i, (i * 2654435761u) ^ 0x5A5A5A5A);
    new_engine(translate);
    cpu_->set_timing(timing);
    const Cycles start = clock_.now();
    struct Call {
      const char* function;
      std::vector<std::uint32_t> args;
    };
    const Call calls[] = {{"wl_crc32", {kSram + 0x800, 256}}, {"wl_sort", {kSram + 0xA00, 64}},
                          {"wl_mix", {0xDEADBEEF, 2000}},     {"wl_float", {7, 150}},
                          {"wl_div64", {1, 2, 3, 0}},         {"wl_mul64", {5, 6, 7, 8}},
                          {"wl_count", {3000}}};
    for (unsigned i = 0; i < std::size(calls); ++i) {
      const Call& c = calls[i];
      for (unsigned a = 0; a < c.args.size(); ++a) cpu_->set_reg(a, c.args[a]);
      set({{13, kStackTop - 64}, {14, at("return_trap") | 1}, {15, at(c.function)}});
      Exit e;
      do e = cpu_->run(deadline_step == kNever ? kNever : clock_.now() + deadline_step, slice);
      while (e.kind == Exit::Deadline);
      EXPECT_EQ(e.kind, Exit::Breakpoint) << c.function;
      // Each function's result and the cycle it ended at, not only the last one's.
      put_word(kSram + 0x100 + 8 * i, r(0));
      put_word(kSram + 0x104 + 8 * i, std::uint32_t(cpu_->cycles()));
    }
    return outcome(start);
  }
  static void expect_same(const Outcome& translated, const Outcome& interpreted) {
    EXPECT_EQ(translated.regs, interpreted.regs);
    EXPECT_EQ(translated.xpsr, interpreted.xpsr);
    EXPECT_EQ(translated.cycles, interpreted.cycles);
    EXPECT_EQ(translated.retired, interpreted.retired);
    EXPECT_EQ(translated.ticks, interpreted.ticks);
    EXPECT_TRUE(translated.sram == interpreted.sram) << "memory differs";
  }
};

TEST_F(TranslationTest, TranslatedRunsLeaveWhatInterpretedRunsLeave) {
  for (const TimingCase& t : kTimings) {
    SCOPED_TRACE(t.name);
    Outcome interpreted = workloads(false, t.timing);
    Outcome translated = workloads(true, t.timing);
    EXPECT_GT(translated_instructions(*cpu_), translated.retired / 2) << "the tier ran little of it";
    expect_same(translated, interpreted);
  }
}

// A run of the hot loop (or anything else) told in full: every exit, what
// the host saw, and the state it ended in.
struct Story {
  std::vector<std::tuple<int, std::uint32_t, std::uint32_t, std::uint64_t>> exits;  // kind, address, PC, retired
  std::vector<std::tuple<bool, std::uint32_t, std::uint32_t, Cycles, std::uint32_t>> accesses;  // write, address, value, time, PC
  Outcome end;
};

class TranslationStoryTest : public TranslationTest {
 protected:
  // Runs `scenario` on a fresh engine with and without the tier, from the
  // same memory, under `timing`.
  template <typename Scenario>
  void expect_same_story(const CoreTiming& timing, Scenario scenario) {
    const std::vector<std::uint8_t> sram = sram_;
    Story stories[2];
    for (bool translate : {false, true}) {
      sram_ = sram;
      host_.log.clear();
      host_.registers.clear();
      new_engine(translate);
      cpu_->set_timing(timing);
      const Cycles start = clock_.now();
      Story& story = stories[translate];
      auto note = [&](const Exit& e) {
        story.exits.emplace_back(int(e.kind), e.address, r(15), cpu_->instructions());
        return e;
      };
      scenario(note);
      for (const TestHost::Access& a : host_.log) story.accesses.emplace_back(a.write, a.address, a.value, a.at - start, a.pc);
      story.end = outcome(start);
      if (translate) translated_ += translated_instructions(*cpu_);
    }
    EXPECT_EQ(stories[1].exits, stories[0].exits);
    EXPECT_EQ(stories[1].accesses, stories[0].accesses);
    expect_same(stories[1].end, stories[0].end);
  }
  std::uint64_t translated_ = 0;  // instructions the tier ran in the test's stories
  void TearDown() override { EXPECT_GT(translated_, 0u) << "the tier never ran"; }
  void start_hot_loop(std::uint32_t iterations, std::uint32_t buffer) {
    set({{0, iterations}, {1, buffer}, {4, kMmio}, {13, kStackTop}, {15, at("j_hot_loop")}});
    cpu_->set_sysreg(SysReg::Xpsr, kThumb);
  }
};

TEST_F(TranslationStoryTest, DevicesSeeTheAccessingInstructionAndItsTime) {
  for (unsigned i = 0; i < 64; ++i) put_word(kSram + 0x400 + 4 * i, i * 37);
  for (const TimingCase& t : kTimings) {
    SCOPED_TRACE(t.name);
    expect_same_story(t.timing, [&](auto note) {
      start_hot_loop(200, kSram + 0x400);
      host_.registers[kMmio] = 5;
      note(cpu_->run(kNever));
    });
  }
}

TEST_F(TranslationStoryTest, DeadlinesInsideAHotLoopStopAfterTheSameInstruction) {
  // Steps of board time and instruction slices that fall everywhere in the
  // loop body, blocks included.
  const struct {
    Cycles ticks;
    std::uint64_t slice;
  } steps[] = {{1, 100'000}, {13, 100'000}, {101, 100'000}, {1009, 100'000}, {kNever, 3}, {kNever, 17}};
  for (const TimingCase& t : kTimings) {
    for (auto [ticks, slice] : steps) {
      SCOPED_TRACE(::testing::Message() << t.name << ", " << ticks << " ticks, " << slice << " instructions");
      expect_same_story(t.timing, [&](auto note) {
        start_hot_loop(150, kSram + 0x400);
        Exit e;
        do e = note(cpu_->run(ticks == kNever ? kNever : clock_.now() + ticks, slice));
        while (e.kind == Exit::Deadline);
      });
    }
  }
}

TEST_F(TranslationStoryTest, BlocksGoOnAcrossTheEndOfAPage) {
  // A block ends where the decoded run does, at the page's end, and goes on
  // into the next page's block, whose first instruction is a load (after an
  // ALU instruction; after a load, which it pipelines with): its cost, the
  // deadlines and slices must come out as interpreted.
  const struct {
    Cycles ticks;
    std::uint64_t slice;
  } steps[] = {{kNever, 100'000}, {7, 100'000}, {61, 100'000}, {kNever, 5}, {kNever, 11}};
  for (std::string loop : {"j_page_loop", "j_page_load_loop"}) {
    ASSERT_EQ(at(loop + "_next_page") % 256, 0u);
    for (const TimingCase& t : kTimings) {
      for (auto [ticks, slice] : steps) {
        SCOPED_TRACE(::testing::Message() << loop << ", " << t.name << ", " << ticks << " ticks, " << slice
                                          << " instructions");
        expect_same_story(t.timing, [&](auto note) {
          put_word(kSram + 0x400, 0x1234);
          put_word(kSram + 0x404, 0);
          set({{0, 200}, {1, kSram + 0x400}, {2, 0}, {15, at(loop)}});
          Exit e;
          do e = note(cpu_->run(ticks == kNever ? kNever : clock_.now() + ticks, slice));
          while (e.kind == Exit::Deadline);
          EXPECT_EQ(e.kind, Exit::Breakpoint);
        });
      }
    }
  }
}

TEST_F(TranslationStoryTest, AFaultInsideABlockLeavesExactState) {
  // The buffer runs off the end of SRAM after 40 words: the load faults in
  // the middle of the (by then translated) loop body.
  for (const TimingCase& t : kTimings) {
    SCOPED_TRACE(t.name);
    expect_same_story(t.timing, [&](auto note) {
      start_hot_loop(1000, kStackTop - 40 * 4);
      Exit e = note(cpu_->run(kNever));
      EXPECT_EQ(e.kind, Exit::Fault);
      EXPECT_EQ(e.fault, FaultKind::DataBusError);
      EXPECT_GT(r(15), at("j_hot_loop"));  // the LDRH at the end of the body
    });
  }
}

TEST_F(TranslationStoryTest, BreaksSetInTranslatedCodeStopThere) {
  const std::uint32_t body = at("j_hot_loop_eor");  // inside the loop's first block
  expect_same_story(kTimings[1].timing, [&](auto note) {
    start_hot_loop(100, kSram + 0x400);
    note(cpu_->run(kNever, 100 * 8));  // hot by now
    cpu_->set_break(body, true);
    EXPECT_EQ(note(cpu_->run(kNever)).kind, Exit::Break);
    EXPECT_EQ(r(15), body);
    note(cpu_->run(kNever, 1'000, true));
    EXPECT_EQ(r(15), body);  // one iteration later
    cpu_->set_break(body, false);
    EXPECT_EQ(note(cpu_->run(kNever)).kind, Exit::Breakpoint);
  });
}

TEST_F(TranslationStoryTest, CodeChangedUnderATranslationTakesEffect) {
  const std::uint32_t code = kSram + 0x1000;
  const std::uint32_t size = at("j_smc_loop_end") - at("j_smc_loop");
  const std::uint32_t patched = code + (at("j_smc_loop_add") - at("j_smc_loop"));  // "adds r3, #1"
  for (const TimingCase& t : kTimings) {
    SCOPED_TRACE(t.name);
    expect_same_story(t.timing, [&](auto note) {
      std::memcpy(&sram_[code - kSram], &flash_[at("j_smc_loop") - kFlash], size);
      // The loop rewrites itself halfway: 50 iterations add 1, 50 add 2.
      set({{0, 100}, {1, 0x3302}, {2, patched}, {3, 0}, {5, 50}, {15, code}});
      note(cpu_->run(kNever));
      EXPECT_EQ(r(3), 150u);
      // Rewritten behind the engine's back and announced, as a debugger does.
      sram_[patched - kSram] = 3;  // adds r3, #3
      cpu_->code_changed(patched, 2);
      set({{0, 100}, {3, 0}, {5, 1000}, {15, code}});
      note(cpu_->run(kNever));
      EXPECT_EQ(r(3), 300u);
    });
  }
}

// Operand pairs for j_ops_loop: the edges of each operation (zero, one,
// the most negative, -1, shift amounts 0, 31, 32, 33 and above in the low
// byte, operands just inside and outside 16 bits), then mixed values.
class TranslatedOperationsTest : public TranslationStoryTest {
 protected:
  static constexpr std::uint32_t kTable = kSram + 0x1800, kResults = kSram + 0x2000;
  static constexpr std::uint32_t kPairs = 96;  // several times past the translation threshold
  // The pairs, with zeros only from pair `zero_divisors_from` on.
  void fill_table(std::uint32_t zero_divisors_from) {
    static const std::uint32_t kEdges[][2] = {
        {0, 0},           {7, 0},          {0x80000000, 0xFFFFFFFF}, {0x80000000, 1},      {0xFFFFFFFF, 0xFFFFFFFF},
        {100, 7},         {7, 100},        {0x7FFFFFFF, 0x80000000}, {0x12345678, 33},     {0xFFFF, 0x10000},
        {0x7FFF, 0x8000}, {0xFFFF8000, 32}, {0xFFFF7FFF, 31},        {0x87654321, 0x1F01}, {1, 0xFFFFFF00},
        {0xFFFFFFFF, 1},  {0x00010000, 0xFFFF}, {0xFFFFFFF9, 3},     {0x80000001, 0x7FFFFFFF}, {0x40000000, 2},
    };
    std::uint32_t x = 0x9E3779B9;
    for (std::uint32_t i = 0; i < kPairs; ++i) {
      const std::uint32_t* edge = kEdges[i % std::size(kEdges)];
      std::uint32_t a = edge[0], b = edge[1];
      if (i >= 3 * std::size(kEdges)) {
        x = x * 1664525 + 1013904223;
        a = x;
        x = x * 1664525 + 1013904223;
        b = x >> (x & 31);
      }
      if (i < zero_divisors_from) {  // the loop divides by both
        if (a == 0) a = 5;
        if (b == 0) b = 3;
      }
      put_word(kTable + 8 * i, a);
      put_word(kTable + 8 * i + 4, b);
    }
  }
  void start_ops_loop() {
    set({{0, kPairs}, {1, kTable}, {2, kResults}, {9, 0}, {10, 0}, {12, kMmio}, {13, kStackTop}, {15, at("j_ops_loop")}});
    cpu_->set_sysreg(SysReg::Xpsr, kThumb);
  }
};

TEST_F(TranslatedOperationsTest, EachOperationAndItsFlagsAsInterpreted) {
  fill_table(0);
  host_.registers[kMmio] = 0x55AA00FF;
  host_.registers[kMmio + 4] = 0x80000000;
  // The run ends at each access of the device: xPSR there (kept in memory
  // for the comparison) has the flags of instructions before it whose
  // flags the block itself would not read.
  host_.exit_on = kMmio;
  for (const TimingCase& t : kTimings) {
    SCOPED_TRACE(t.name);
    translated_ = 0;
    expect_same_story(t.timing, [&](auto note) {
      start_ops_loop();
      std::uint32_t psr_log = kSram + 0x8000;
      Exit e;
      do {
        e = note(cpu_->run(kNever, 100'000));
        put_word(psr_log, cpu_->sysreg(SysReg::Xpsr));
        psr_log += 4;
      } while (e.kind == Exit::Yield && psr_log < kSram + 0xA000);
      EXPECT_EQ(e.kind, Exit::Breakpoint);
      EXPECT_EQ(r(0), 0u);
    });
    EXPECT_GT(translated_, cpu_->instructions() / 2) << "the tier ran little of it";
  }
}

TEST_F(TranslatedOperationsTest, DivideByZeroTrapsInTranslatedCode) {
  // The first zero divisors come when the loop is translated: the trapped
  // one faults at the divide, as interpreted, one not trapped gives 0.
  fill_table(40);  // pair 40 is {0, 0}
  for (bool trap : {true, false}) {
    for (const TimingCase& t : kTimings) {
      SCOPED_TRACE(::testing::Message() << t.name << (trap ? ", trapped" : ", not trapped"));
      expect_same_story(t.timing, [&](auto note) {
        cpu_->set_traps(false, trap);
        start_ops_loop();
        Exit e = note(cpu_->run(kNever, 1'000'000));
        if (trap) {
          expect_fault(e, FaultKind::DivideByZero);
          EXPECT_EQ(r(0), kPairs - 40);
        } else {
          EXPECT_EQ(e.kind, Exit::Breakpoint);
        }
      });
    }
  }
}

}  // namespace
}  // namespace kestrel::sim
