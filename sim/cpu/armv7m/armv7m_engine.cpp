// The ARMv7-M interpreter.
//
// Instructions are decoded once into Insn entries, one per halfword of each
// executable region, in one zeroed array per region. Decoding also computes,
// for every entry, how many instructions of straight-line code follow it
// within its 256-byte page (its "run"), and its fixed cycles under the cycle
// model. Execution takes the instruction budget (the deadline, the
// instruction limit) once at a boundary, then executes whole runs with no
// other per-instruction check than the loop counter and the cycle count.
// Data processing, single loads and stores and direct branches are
// threaded: each retires in its own handler and jumps from there to the next
// one's, a direct branch into the run at its target; everything else shares
// one retire. Branches and anything else that needs the
// system's attention end a run; from one run the loop goes on to the next
// with a few checks (budget, Thumb bit, stack limit, target decoded) and
// returns to the full boundary in run() only when one of them or an
// instruction asks for it. An IT block takes a separate path that
// conditions each instruction on ITSTATE and advances it, entered from the
// chain without a return to the boundary.
//
// Time: retiring counts core cycles only. The board clock follows in one
// step whenever something outside may look at it (a device access, a
// charge, a change of the clock ratio, the end of the run), and the
// deadline is turned into a cycle count once per run, so that the run stops
// after the same instruction as it would with the clock advanced per
// instruction.
//
// A store into a page of SRAM that holds decoded code ends the current run and
// forgets the decoded entries of that page (and of the page before it, whose
// last instruction may reach into it) at the next boundary.
#include "sim/cpu/armv7m/armv7m_engine.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include "sim/cpu/address_map.h"
#include "sim/cpu/armv7m/insn.h"
#include "sim/cpu/armv7m/jit_x86_64.h"

namespace kestrel::sim {

namespace {

using armv7m::AddrMode;
using armv7m::Insn;
using armv7m::Op;

static_assert(std::endian::native == std::endian::little, "memory arrays are read as little-endian words");

// A single load left no register for the next access to wait on.
constexpr std::uint8_t kNoPipe = 0xFF;

// Fixed cycles of each operation under the cycle model, before the variable
// parts (pipelined loads, register lists, branch refills, divide and long
// multiply early termination, flash wait states) that execution adds. The
// Cortex-M3 Technical Reference Manual, table "Cortex-M3 instruction
// timings"; sim/cpu/README.md gives every figure with its source.
constexpr std::array<std::uint8_t, std::size_t(Op::Count)> kBaseCycles = [] {
  std::array<std::uint8_t, std::size_t(Op::Count)> c{};
  c.fill(1);  // ALU, moves, shifts, bit fields, extends, MUL, hints, CPS, MRS, MSR, branches before the refill
  for (Op op : {Op::Mla, Op::Mls, Op::Ldrex, Op::Ldrexb, Op::Ldrexh, Op::Strex, Op::Strexb, Op::Strexh,
                Op::LdrPc, Op::Tbb, Op::Tbh})
    c[std::size_t(op)] = 2;
  for (Op op : {Op::Smull, Op::Umull, Op::Ldrd, Op::Strd}) c[std::size_t(op)] = 3;
  for (Op op : {Op::Smlal, Op::Umlal}) c[std::size_t(op)] = 4;
  for (Op op : {Op::Sdiv, Op::Udiv}) c[std::size_t(op)] = 0;  // all in divide_cycles()
  return c;
}();

bool single_load(Op op) { return op >= Op::LdrI && op <= Op::LdrsbReg; }
bool single_store(Op op) { return op >= Op::StrI && op <= Op::StrbReg; }
// The [rn, rm, lsl #n] form of a single load or store.
bool register_offset(Op op) { return (unsigned(op) - unsigned(Op::LdrI)) % 4 == 3; }

// Registers in an LDM/STM list: bit arithmetic, since the host build may
// have no population-count instruction (std::popcount becomes a call).
unsigned register_count(std::uint32_t list) {
  list = list - ((list >> 1) & 0x5555u);
  list = (list & 0x3333u) + ((list >> 2) & 0x3333u);
  list = (list + (list >> 4)) & 0x0F0Fu;
  return (list + (list >> 8)) & 0x1Fu;
}

// The fixed part of an entry's cost and the kind of variable part it has.
void set_cost(Insn& e) {
  Op op = e.alt;
  e.timing = armv7m::kTimingFixed;
  e.cycles = kBaseCycles[std::size_t(op)];
  if (single_load(op) || single_store(op)) {
    e.timing = single_load(op) ? armv7m::kTimingLoad : armv7m::kTimingStore;
    e.cycles = 2;
  } else if (op == Op::Ldm || op == Op::Stm) {
    e.cycles = static_cast<std::uint8_t>(1 + register_count(e.imm));
    if (!(e.flags & armv7m::kEndsRun)) e.timing = armv7m::kTimingPlain;
  } else if (op == Op::It) {
    e.timing = armv7m::kTimingIt;
  } else if (!(e.flags & armv7m::kEndsRun) && op != Op::Smull && op != Op::Umull && op != Op::Smlal &&
             op != Op::Umlal && op != Op::Sdiv && op != Op::Udiv) {
    e.timing = armv7m::kTimingPlain;
  }
}

bool in_flash(std::uint32_t a) {
  return a - address_map::kFlashBase < address_map::kFlashSize || a - address_map::kFlashAlias < address_map::kFlashSize;
}

// UDIV/SDIV take 2-12 cycles, terminating early by the operands' leading
// zeros (TRM). Our choice: 2 when the quotient is zero (a divisor above the
// dividend, or zero), else 3 plus one per four bits of quotient (a 32-bit
// quotient: 11), and one more for SDIV's sign fix-up with a negative operand.
unsigned divide_cycles(std::uint32_t a, std::uint32_t b, bool is_signed) {
  bool negative = is_signed && (std::int32_t(a) < 0 || std::int32_t(b) < 0);
  if (is_signed) {
    a = std::int32_t(a) < 0 ? 0u - a : a;
    b = std::int32_t(b) < 0 ? 0u - b : b;
  }
  if (b == 0 || a < b) return 2;
  unsigned quotient_bits = unsigned(std::countl_zero(b) - std::countl_zero(a)) + 1;
  return 3 + (quotient_bits + 3) / 4 + (negative ? 1 : 0);
}

// Long multiplies (UMULL/SMULL 3-5, UMLAL/SMLAL 4-7 in the TRM) also end
// early. Our choice: one extra cycle for each operand that does not fit in
// 16 bits (signed for the signed forms).
unsigned long_multiply_extra(std::uint32_t a, std::uint32_t b, bool is_signed) {
  auto wide = [is_signed](std::uint32_t v) {
    return is_signed ? std::int32_t(v) < -32768 || std::int32_t(v) > 32767 : v > 0xFFFF;
  };
  return unsigned(wide(a)) + unsigned(wide(b));
}

// Granularity of self-modifying-code tracking; runs never cross a page.
constexpr unsigned kPageBits = 8;
constexpr std::uint32_t kPageSize = 1u << kPageBits;

constexpr unsigned kMaxRun = 255;

// A run is translated once it has been entered this many times.
constexpr std::uint32_t kJitHeat = 32;

template <unsigned N>
std::uint32_t load_le(const std::uint8_t* p) {
  if constexpr (N == 1) {
    return *p;
  } else if constexpr (N == 2) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  } else {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
}

template <unsigned N>
void store_le(std::uint8_t* p, std::uint32_t v) {
  if constexpr (N == 1) {
    *p = static_cast<std::uint8_t>(v);
  } else if constexpr (N == 2) {
    std::uint16_t h = static_cast<std::uint16_t>(v);
    std::memcpy(p, &h, 2);
  } else {
    std::memcpy(p, &v, 4);
  }
}

std::uint32_t sign_extend(std::uint32_t value, unsigned bits) {
  std::uint32_t m = 1u << (bits - 1);
  return ((value & ((m << 1) - 1)) ^ m) - m;
}

std::uint32_t ror(std::uint32_t v, unsigned n) { return std::rotr(v, static_cast<int>(n & 31)); }

// Shift_C: the shifter with its carry out. `n` is 0-255.
[[gnu::always_inline]] inline std::uint32_t shift_c(std::uint32_t x, unsigned type, unsigned n, bool carry_in,
                                                     bool& carry) {
  if (n == 0 && type != armv7m::kRrx) {
    carry = carry_in;
    return x;
  }
  switch (type) {
    case armv7m::kLsl:
      if (n < 32) {
        carry = (x >> (32 - n)) & 1;
        return x << n;
      }
      carry = n == 32 ? x & 1 : false;
      return 0;
    case armv7m::kLsr:
      if (n < 32) {
        carry = (x >> (n - 1)) & 1;
        return x >> n;
      }
      carry = n == 32 ? x >> 31 : false;
      return 0;
    case armv7m::kAsr:
      if (n < 32) {
        carry = (x >> (n - 1)) & 1;
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(x) >> n);
      }
      carry = x >> 31;
      return static_cast<std::uint32_t>(static_cast<std::int32_t>(x) >> 31);
    case armv7m::kRor: {
      std::uint32_t r = ror(x, n);
      carry = r >> 31;
      return r;
    }
    default:  // RRX
      carry = x & 1;
      return (static_cast<std::uint32_t>(carry_in) << 31) | (x >> 1);
  }
}

std::uint32_t rbit(std::uint32_t v) {
  v = ((v >> 1) & 0x55555555u) | ((v & 0x55555555u) << 1);
  v = ((v >> 2) & 0x33333333u) | ((v & 0x33333333u) << 2);
  v = ((v >> 4) & 0x0F0F0F0Fu) | ((v & 0x0F0F0F0Fu) << 4);
  return __builtin_bswap32(v);
}

std::uint32_t low_mask(unsigned width) { return width >= 32 ? ~0u : (1u << width) - 1; }

class Armv7mEngine final : public Engine {
 public:
  Armv7mEngine(Clock& clock, EngineHost& host, const std::vector<MemoryRegion>& regions, bool translate)
      : clock_(clock), host_(host), regions_(regions) {
    for (const MemoryRegion& r : regions_) {
      if (r.size == 0 || r.bytes == nullptr || std::uint64_t(r.base) + r.size > (std::uint64_t(1) << 32))
        throw std::invalid_argument("armv7m engine: a memory region is empty, has no bytes or passes 4 GiB");
      for (const MemoryRegion& o : regions_)
        if (&o != &r && r.base < std::uint64_t(o.base) + o.size && o.base < std::uint64_t(r.base) + r.size)
          throw std::invalid_argument("armv7m engine: memory regions overlap");
    }
    code_.reserve(regions_.size());
    for (const MemoryRegion& r : regions_) {
      if (!r.executable) continue;
      CodeRegion& c = code_.emplace_back();
      c.base = r.base;
      c.size = r.size;
      c.bytes = r.bytes;
      c.entries.reset(static_cast<Insn*>(std::calloc((r.size + 1) / 2, sizeof(Insn))));
      if (!c.entries) throw std::bad_alloc();
#if KESTREL_ARMV7M_JIT
      if (translate) {
        c.jit_slots.reset(static_cast<JitSlot*>(std::calloc((r.size + 1) / 2, sizeof(JitSlot))));
        if (!c.jit_slots) throw std::bad_alloc();
      }
#endif
      c.pages.assign((r.size + kPageSize - 1) / kPageSize, 0);
    }
    // The fast lookup: one region per 16 MiB segment; segments that several
    // regions share take the slow path.
    for (unsigned s = 0; s < segments_.size(); ++s) {
      std::uint64_t lo = std::uint64_t(s) << 24, hi = lo + (1u << 24);
      const MemoryRegion* only = nullptr;
      unsigned count = 0;
      for (const MemoryRegion& r : regions_)
        if (r.base < hi && lo < std::uint64_t(r.base) + r.size) {
          only = &r;
          ++count;
        }
      if (count == 0) segments_[s].device_only = true;
      if (count != 1) continue;
      Segment& seg = segments_[s];
      seg.base = only->base;
      seg.size = only->size;
      seg.write_size = only->writable ? only->size : 0;
      seg.bytes = only->bytes;
      if (only->writable && only->executable) seg.code_pages = code_region(only->base)->pages.data();
    }
    fast_segments_ = segments_;
    r_.fill(0);
#if KESTREL_ARMV7M_JIT
    if (translate) jit_ = std::make_unique<armv7m::JitCache>(jit_layout());
#else
    (void)translate;
#endif
  }

  std::string name() const override { return "armv7m"; }

  std::uint32_t reg(unsigned n) const override { return n == 15 ? pc_ : n < 15 ? r_[n] : 0; }
  void set_reg(unsigned n, std::uint32_t value) override {
    if (n == 15)
      pc_ = value & ~1u;
    else if (n < 15)
      wr(n, value);
  }

  std::uint32_t sysreg(SysReg r) const override {
    switch (r) {
      case SysReg::Xpsr: return apsr() | ipsr_ | epsr();
      case SysReg::Primask: return primask_;
      case SysReg::Basepri: return basepri_;
      case SysReg::Faultmask: return faultmask_;
      case SysReg::Control: return control_;
      case SysReg::Msp: return psp_active() ? other_sp_ : r_[13];
      case SysReg::Psp: return psp_active() ? r_[13] : other_sp_;
    }
    return 0;
  }

  void set_sysreg(SysReg r, std::uint32_t value) override {
    bool was_psp = psp_active();
    switch (r) {
      case SysReg::Xpsr:
        set_apsr(value);
        ipsr_ = value & 0x1FF;
        t_ = (value >> 24) & 1;
        itstate_ = static_cast<std::uint8_t>(((value >> 25) & 3) | ((value >> 8) & 0xFC));
        break;
      case SysReg::Primask: primask_ = value & 1; break;
      case SysReg::Basepri: basepri_ = value & 0xFF; break;
      case SysReg::Faultmask: faultmask_ = value & 1; break;
      case SysReg::Control: control_ = value & 3; break;
      case SysReg::Msp: (psp_active() ? other_sp_ : r_[13]) = value & ~3u; return;
      case SysReg::Psp: (psp_active() ? r_[13] : other_sp_) = value & ~3u; return;
    }
    bank_stack_pointer(was_psp);
  }

  void set_traps(bool unaligned, bool divide_by_zero) override {
    unaligned_trap_ = unaligned;
    divide_trap_ = divide_by_zero;
  }
  void clear_exclusive() override { exclusive_open_ = false; }
  void set_stack_limit(std::uint32_t bottom) override { stack_limit_ = bottom; }

  void set_break(std::uint32_t address, bool on) override {
    if (on)
      breaks_.insert(address);
    else
      breaks_.erase(address);
    drop_translations(address, std::uint64_t(address) + 2);  // the blocks over it, and one tried there
    CodeRegion* c = code_region(address);
    if (c == nullptr || (address & 1)) return;
    Insn& e = c->entries.get()[(address - c->base) >> 1];
    if (e.op == Op::Undecoded) return;  // decoding consults breaks_
    e.op = on ? Op::Break : e.alt;
  }

  void set_data_watch(std::uint32_t address, std::uint32_t size, WatchAccess access, bool on) override {
    DataWatch w{address, std::max(size, 1u), access};
    auto it = std::find(data_watches_.begin(), data_watches_.end(), w);
    if (on && it == data_watches_.end()) data_watches_.push_back(w);
    if (!on && it != data_watches_.end()) data_watches_.erase(it);
    // Accesses to a segment holding a watched range take the slow path, where
    // the ranges are looked at; the others keep their fast path.
    segments_ = fast_segments_;
    for (const DataWatch& d : data_watches_)
      for (std::uint64_t seg = d.address >> 24; seg <= (std::uint64_t(d.address) + d.size - 1) >> 24 && seg < 256; ++seg)
        segments_[seg].size = segments_[seg].write_size = 0;
  }

  void code_changed(std::uint32_t address, std::uint32_t size) override {
    if (size != 0) note_code_write(address, size);
  }

  Exit run(Cycles deadline, std::uint64_t max_instructions, bool ignore_break_at_start) override;

  void request_exit() override {
    exit_requested_ = true;
    cut_run_ = true;
  }
  void lower_deadline(Cycles deadline) override {
    if (deadline >= deadline_) return;
    deadline_ = deadline;
    set_cycle_limit();  // a host call has the clock in step with cycles_
  }

  std::uint64_t instructions() const override { return retired_; }

  void set_timing(const CoreTiming& timing) override {
    if (timing.ticks_num == 0 || timing.ticks_den == 0) throw std::invalid_argument("armv7m engine: a core cycle of no length");
    // Cycles retired so far last as long as they did at the old clock.
    sync_clock();
    // The run under way was dispatched for one timing mode: a new mode takes
    // effect from the next instruction boundary.
    if (cycle_model_ != timing.cycle_model) cut_run_ = true;
    cycle_model_ = timing.cycle_model;
    flash_wait_states_ = timing.cycle_model ? timing.flash_wait_states : 0;
    prefetch_ = timing.prefetch;
    line_waits_ = !prefetch_ && flash_wait_states_ != 0;
    ticks_num_ = timing.ticks_num;
    ticks_den_ = timing.ticks_den;
    tick_remainder_ = 0;
    set_cycle_limit();
#if KESTREL_ARMV7M_JIT
    // Translations bake in the timing mode and the flash's wait states.
    armv7m::JitTiming jit_timing{cycle_model_, flash_wait_states_, prefetch_};
    if (!(jit_timing == jit_timing_)) {
      drop_translations();
      jit_timing_ = jit_timing;
    }
#endif
  }
  void charge(Cycles cycles) override {
    sync_clock();
    cycles_ += cycles;
    clock_cycles_ = cycles_;
    advance_board(cycles);
  }
  void set_coverage(CoverageCounts* counts) override {
    if (counts != nullptr && (counts->reached.size() != counts->size / 2 || counts->not_taken.size() != counts->size / 2))
      throw std::invalid_argument("armv7m engine: coverage arrays do not match their range");
    coverage_ = counts;
  }
  std::uint64_t cycles() const override { return cycles_; }

  std::uint64_t translated_instructions() const { return jit_retired_; }

 private:
  // A translated block (or none yet) and how often its run was entered.
  struct JitSlot {
    const void* block;  // an armv7m::JitBlock
    std::uint32_t heat;
  };
  template <typename T>
  struct Free {
    void operator()(T* p) const { std::free(p); }
  };
  struct CodeRegion {
    std::uint32_t base = 0, size = 0;
    std::uint8_t* bytes = nullptr;
    // Decoded entries, one per halfword, zeroed (Op::Undecoded). One
    // calloc: the host maps zero pages, so only the parts where code runs
    // take memory (most of flash and all of its alias never do).
    std::unique_ptr<Insn, Free<Insn>> entries;
    // Beside each entry: its run's translation (with the tier on).
    std::unique_ptr<JitSlot, Free<JitSlot>> jit_slots;
    std::vector<std::uint8_t> pages;  // 1: the page holds decoded entries
  };
  struct Segment {
    std::uint32_t base = 0, size = 0, write_size = 0;
    std::uint8_t* bytes = nullptr;
    std::uint8_t* code_pages = nullptr;  // pages of a writable code region
    bool device_only = false;            // no memory region in these 16 MiB: accesses go to the host
  };

  // ---- state helpers
  bool psp_active() const { return ipsr_ == 0 && (control_ & 2); }
  void bank_stack_pointer(bool was_psp) {
    if (was_psp != psp_active()) std::swap(r_[13], other_sp_);
  }
  bool privileged() const { return ipsr_ != 0 || !(control_ & 1); }
  // ExecutionPriority() > -1: not in HardFault or NMI, FAULTMASK clear.
  bool above_hardfault() const { return !faultmask_ && ipsr_ != 2 && ipsr_ != 3; }
  std::uint32_t apsr() const {
    return std::uint32_t(n_) << 31 | std::uint32_t(z_) << 30 | std::uint32_t(c_) << 29 | std::uint32_t(v_) << 28 |
           std::uint32_t(q_) << 27;
  }
  std::uint32_t epsr() const {
    return std::uint32_t(t_) << 24 | std::uint32_t(itstate_ & 3) << 25 | std::uint32_t(itstate_ >> 2) << 10;
  }
  void set_apsr(std::uint32_t v) {
    n_ = v >> 31;
    z_ = (v >> 30) & 1;
    c_ = (v >> 29) & 1;
    v_ = (v >> 28) & 1;
    q_ = (v >> 27) & 1;
  }
  // Register writes: the stack pointers' bits [1:0] always read as zero on
  // ARMv7-M (Unicorn keeps them, which only matters to code that misaligns SP).
  void wr(unsigned n, std::uint32_t v) { r_[n] = v & kWriteMask[n]; }
  static constexpr std::array<std::uint32_t, 17> kWriteMask = [] {
    std::array<std::uint32_t, 17> m{};
    m.fill(~0u);
    m[13] = ~3u;
    return m;
  }();
  void set_nz(std::uint32_t r) {
    n_ = r >> 31;
    z_ = r == 0;
  }
  std::uint32_t add_with_carry(std::uint32_t x, std::uint32_t y, bool carry_in, bool set_flags) {
    std::uint64_t wide = std::uint64_t(x) + y + carry_in;
    std::uint32_t r = static_cast<std::uint32_t>(wide);
    if (set_flags) {
      set_nz(r);
      c_ = wide >> 32;
      v_ = ((x ^ r) & (y ^ r)) >> 31;
    }
    return r;
  }
  // One of the sixteen data-processing operations on `a` (Rn) and the shifter
  // result `b` with its carry out.
  template <armv7m::DpIndex K>
  void data_processing(const Insn* d, std::uint32_t a, std::uint32_t b, bool carry, bool s) {
    using namespace armv7m;
    if constexpr (K == kAdd || K == kAdc || K == kSub || K == kSbc || K == kRsb || K == kCmp || K == kCmn) {
      std::uint32_t result;
      if constexpr (K == kAdd) result = add_with_carry(a, b, false, s);
      if constexpr (K == kAdc) result = add_with_carry(a, b, c_, s);
      if constexpr (K == kSub) result = add_with_carry(a, ~b, true, s);
      if constexpr (K == kSbc) result = add_with_carry(a, ~b, c_, s);
      if constexpr (K == kRsb) result = add_with_carry(~a, b, true, s);
      if constexpr (K == kCmp) result = add_with_carry(a, ~b, true, true);
      if constexpr (K == kCmn) result = add_with_carry(a, b, false, true);
      if constexpr (K != kCmp && K != kCmn) wr(d->rd, result);
    } else {
      std::uint32_t result;
      if constexpr (K == kAnd || K == kTst) result = a & b;
      if constexpr (K == kBic) result = a & ~b;
      if constexpr (K == kOrr) result = a | b;
      if constexpr (K == kOrn) result = a | ~b;
      if constexpr (K == kEor || K == kTeq) result = a ^ b;
      if constexpr (K == kMov) result = b;
      if constexpr (K == kMvn) result = ~b;
      if constexpr (K != kTst && K != kTeq) wr(d->rd, result);
      if (s || K == kTst || K == kTeq) {
        set_nz(result);
        c_ = carry;
      }
    }
  }
  [[gnu::always_inline]] bool condition_passed(unsigned cond) const {
    bool r;
    switch (cond >> 1) {
      case 0: r = z_; break;
      case 1: r = c_; break;
      case 2: r = n_; break;
      case 3: r = v_; break;
      case 4: r = c_ && !z_; break;
      case 5: r = n_ == v_; break;
      case 6: r = n_ == v_ && !z_; break;
      default: return true;  // AL, and 1111 which IT can produce
    }
    return (cond & 1) ? !r : r;
  }
  void it_advance() {
    if ((itstate_ & 7) == 0)
      itstate_ = 0;
    else
      itstate_ = static_cast<std::uint8_t>((itstate_ & 0xE0) | ((itstate_ << 1) & 0x1F));
  }

  // ---- memory
  // The fast paths of memory accesses: inlined into every handler.
  template <unsigned N>
  [[gnu::always_inline]] bool read(std::uint32_t a, std::uint32_t& v) {
    const Segment& s = segments_[a >> 24];
    std::uint32_t off = a - s.base;
    if (std::uint64_t(off) + N <= s.size) {
      v = load_le<N>(s.bytes + off);
      return true;
    }
    return read_slow(a, N, v);
  }
  template <unsigned N>
  [[gnu::always_inline]] bool write(std::uint32_t a, std::uint32_t v) {
    const Segment& s = segments_[a >> 24];
    std::uint32_t off = a - s.base;
    if (std::uint64_t(off) + N <= s.write_size) {
      store_le<N>(s.bytes + off, v);
      if (s.code_pages && (s.code_pages[off >> kPageBits] | s.code_pages[(off + N - 1) >> kPageBits]))
        note_code_write(a, N);
      return true;
    }
    return write_slow(a, N, v);
  }
  // Loads and stores of LDR/STR(H): unaligned is allowed unless trapped.
  template <unsigned N, bool Signed>
  bool load(std::uint32_t a, std::uint32_t& v) {
    if ((a & (N - 1)) && unaligned_trap_) return fail(FaultKind::Unaligned, a);
    if (flash_wait_states_ && in_flash(a)) extra_cycles_ += flash_wait_states_;  // a data read from flash waits
    if (!read<N>(a, v)) return false;
    if constexpr (Signed) v = sign_extend(v, N * 8);
    return true;
  }
  template <unsigned N>
  bool store(std::uint32_t a, std::uint32_t v) {
    if ((a & (N - 1)) && unaligned_trap_) return fail(FaultKind::Unaligned, a, true);
    return write<N>(a, v);
  }
  bool fail(FaultKind kind, std::uint32_t address, bool write = false) {
    fault_kind_ = kind;
    fault_address_ = address;
    fault_write_ = write;
    return false;
  }
  const MemoryRegion* region_of(std::uint32_t a, unsigned n) const {
    for (const MemoryRegion& r : regions_)
      if (a - r.base < r.size && r.size - (a - r.base) >= n) return &r;
    return nullptr;
  }
  // A device access, else read_split/write_split.
  bool read_slow(std::uint32_t a, unsigned n, std::uint32_t& v);
  bool write_slow(std::uint32_t a, unsigned n, std::uint32_t v);
  // The rest of the slow paths: watched data, memory regions that share a
  // segment, unaligned accesses and accesses across a region's edge.
  [[gnu::noinline]] bool read_split(std::uint32_t a, unsigned n, std::uint32_t& v);
  [[gnu::noinline]] bool write_split(std::uint32_t a, unsigned n, std::uint32_t v);
  // An aligned access the host answers (a device, or a bus fault).
  bool read_device(std::uint32_t a, unsigned n, std::uint32_t& v) {
    pc_ = r_[15] - 4;  // hosts see the accessing instruction as the PC
    sync_clock();
    if (!host_.mmio_read(a, n, v)) return fail(FaultKind::DataBusError, a);
    if (n < 4) v &= (1u << (8 * n)) - 1;
    return true;
  }
  bool write_device(std::uint32_t a, unsigned n, std::uint32_t v) {
    pc_ = r_[15] - 4;
    sync_clock();
    return host_.mmio_write(a, n, n < 4 ? v & ((1u << (8 * n)) - 1) : v) || fail(FaultKind::DataBusError, a, true);
  }

  // ---- code cache
  CodeRegion* code_region(std::uint32_t a) {
    for (CodeRegion& c : code_)
      if (a - c.base < c.size) return &c;
    return nullptr;
  }
  Insn* insn_at(std::uint32_t pc);
  void decode_run(CodeRegion& c, std::uint32_t pc);
  void note_code_write(std::uint32_t address, std::uint32_t size) {
    dirty_lo_ = std::min(dirty_lo_, address);
    dirty_hi_ = std::max<std::uint64_t>(dirty_hi_, std::uint64_t(address) + size);
    cut_run_ = true;
  }
  void forget_dirty_code();

  // ---- translation tier
  void drop_translations(std::uint32_t lo = 0, std::uint64_t hi = std::uint64_t(1) << 32);
#if KESTREL_ARMV7M_JIT
  armv7m::JitLayout jit_layout() const;
  const armv7m::JitBlock* translate(Insn* d, std::uint32_t pc, JitSlot& slot);
  std::unique_ptr<armv7m::JitCache> jit_;
  armv7m::JitTiming jit_timing_;
  struct HotSlot {
    JitSlot* slot;
    std::uint32_t pc;
  };
  std::vector<HotSlot> jit_hot_;  // slots whose run reached kJitHeat: translated, or tried
#else
  static constexpr void* jit_ = nullptr;
#endif
  std::uint64_t jit_retired_ = 0;  // instructions retired in translated code
  std::uint64_t jit_budget_ = 0;   // the run's budget while translated code runs

  // ---- time
  // Retiring instructions counts cycles only; board time follows in one step
  // whenever someone may look at it (a host call, a charge, the end of a
  // run). The clock keeps the remainder of a non-integer ratio, so one
  // advance by a sum lands where advances by its parts would.
  void sync_clock() {
    if (cycles_ != clock_cycles_) {
      advance_board(cycles_ - clock_cycles_);
      clock_cycles_ = cycles_;
    }
  }
  // The cycle count at which the board clock reaches deadline_: the smallest
  // c with now + floor((c * ticks_num + remainder) / ticks_den) >= deadline_.
  // Needs the clock in step with cycles_.
  void set_cycle_limit() {
    Cycles now = clock_.now();
    if (deadline_ <= now) {
      cycle_limit_ = cycles_;
      return;
    }
    if (ticks_num_ == 1 && ticks_den_ == 1) {  // a cycle is a tick (HCLK 72 MHz, or one cycle per instruction)
      cycle_limit_ = deadline_ - now > kNever - cycles_ ? kNever : cycles_ + (deadline_ - now);
      return;
    }
    unsigned __int128 ticks = static_cast<unsigned __int128>(deadline_ - now) * ticks_den_ - tick_remainder_;
    unsigned __int128 limit = cycles_ + (ticks + ticks_num_ - 1) / ticks_num_;
    cycle_limit_ = limit > kNever ? kNever : static_cast<Cycles>(limit);
  }
  void advance_board(Cycles cycles) {
    if (ticks_den_ == 1) {
      clock_.advance(cycles * ticks_num_);
    } else {
      std::uint64_t ticks = cycles * ticks_num_ + tick_remainder_;
      clock_.advance(ticks / ticks_den_);
      tick_remainder_ = static_cast<std::uint32_t>(ticks % ticks_den_);
    }
  }
  // The cycles of an instruction that completed, under the cycle model.
  [[gnu::always_inline]] unsigned timed_cost(const Insn* d, std::uint32_t pc, std::uint32_t next, bool branched);
  // timed_cost() of a single load or store, its kind known where it is called.
  template <bool Store, bool RegisterOffset>
  [[gnu::always_inline]] unsigned memory_cost(const Insn* d, std::uint32_t pc) {
    std::uint8_t pipe = pipe_;
    bool depends = pipe == d->rn || (RegisterOffset && pipe == d->rm) || (Store && pipe == d->rd);
    unsigned c = pipe != kNoPipe && !depends ? 1 : 2;
    pipe_ = Store ? kNoPipe : d->rd;
    if (line_waits_ && in_flash(pc) && (((pc + d->size - 1) ^ (pc - 1)) & ~7u)) [[unlikely]]
      c += flash_wait_states_;
    if (!Store && extra_cycles_ != 0) [[unlikely]] {  // a load from flash
      c += extra_cycles_;
      extra_cycles_ = 0;
    }
    return c;
  }
  void count_coverage(std::uint32_t pc, bool no_effect);
  // A conditional branch that was not taken (it changes no flag or register, so asking after it ran is exact).
  bool fell_through(const Insn* d, Op op) const {
    switch (op) {
      case Op::B: return d->cond != 14 && !condition_passed(d->cond);
      case Op::Cbz: return r_[d->rn] != 0;
      case Op::Cbnz: return r_[d->rn] == 0;
      default: return false;
    }
  }
  // A pipeline refill after a taken branch at `pc`: our P (see README),
  // plus the flash's wait states when the target comes from flash and lies
  // outside the prefetch buffer's two 64-bit blocks (the one being executed
  // and the one fetched after it).
  unsigned refill(std::uint32_t pc, std::uint32_t target) const {
    bool buffered = prefetch_ && (target >> 3) - (pc >> 3) <= 1;
    return 2 + (in_flash(target) && !buffered ? flash_wait_states_ : 0);
  }

  // ---- execution
  // How execute() ended: the budget ran out with nothing to look at, the
  // boundary checks in run() must look, or the run exits with exit_.
  enum Stop { kGoOn, kBoundary, kExit };
  template <bool InIt, bool Timed, bool Covered>
  Stop execute(Insn* d, std::uint64_t& budget);
  template <bool Timed, bool Covered>
  Stop execute_from(Insn* d, std::uint64_t& budget) {
    return (itstate_ & 0xF) ? execute<true, Timed, Covered>(d, budget) : execute<false, Timed, Covered>(d, budget);
  }
  Exit run_to(Cycles deadline, std::uint64_t max_instructions, bool ignore_break_at_start);
  // How a translated block left the run it ran in.
  enum Translated {
    kNotTranslated,  // there was none to run: interpret from `d`
    kRunOver,        // it ran to the end of the run
    kLeftInside,     // it left the instruction at `d` (in the run) to the interpreter
  };
  // At an instruction boundary (`d` decoded at `pc`, the start of a run or
  // where a block left off): runs the translation from there when there is
  // one (made once that point has been entered kJitHeat times) and it fits
  // in the budget and before the deadline, so that the run stops after the
  // same instruction as interpreting it would. `pc`, `d` and `budget` move
  // on past what it retired.
  [[gnu::always_inline]] Translated run_translated(Insn*& d, std::uint32_t& pc, std::uint64_t& budget) {
#if KESTREL_ARMV7M_JIT
    CodeRegion* c = last_code_;
    JitSlot& slot = c->jit_slots.get()[d - c->entries.get()];
    const auto* b = static_cast<const armv7m::JitBlock*>(slot.block);
    if (b == nullptr) {
      if (++slot.heat != kJitHeat) return kNotTranslated;
      b = translate(d, pc, slot);
      if (b == nullptr) return kNotTranslated;
    }
    if (b->length > budget || cycles_ + b->most_cycles > cycle_limit_ || (b->first_is_memory && pipe_ != kNoPipe))
      return kNotTranslated;
    const std::uint64_t before = budget;
    jit_budget_ = budget;
    std::uint64_t result = b->code(this);  // it (and the blocks it goes on into) lower the budget
    budget = jit_budget_;
    pc = static_cast<std::uint32_t>(result);
    jit_retired_ += before - budget;
    if (before != budget) ignore_break_once_ = false;
    if (result & armv7m::kJitRunOver) return kRunOver;
    d = c->entries.get() + ((pc - c->base) >> 1);
    return kLeftInside;
#else
    (void)d, (void)pc, (void)budget;
    return kNotTranslated;
#endif
  }
  bool write_pc_interworking(std::uint32_t v, std::uint32_t& next);
  std::uint32_t mrs(unsigned sysm) const;
  void msr(unsigned sysm, std::uint32_t v);

  Clock& clock_;
  EngineHost& host_;
  std::vector<MemoryRegion> regions_;
  std::vector<CodeRegion> code_;
  std::array<Segment, 256> segments_{};
  CodeRegion* last_code_ = nullptr;
  std::unordered_set<std::uint32_t> breaks_;
  struct DataWatch {
    std::uint32_t address, size;
    WatchAccess access;
    bool operator==(const DataWatch&) const = default;
  };
  std::vector<DataWatch> data_watches_;
  std::array<Segment, 256> fast_segments_{};  // segments_ as they are without data watches
  std::optional<Exit> watch_hit_;
  void check_data_watches(std::uint32_t a, unsigned n, bool write) {
    for (const DataWatch& w : data_watches_) {
      if (!(unsigned(w.access) & (write ? 2u : 1u))) continue;
      if (std::uint64_t(a) + n <= w.address || a >= std::uint64_t(w.address) + w.size) continue;
      if (!watch_hit_) watch_hit_ = Exit{Exit::DataWatch, FaultKind::DataBusError, std::max(a, w.address), write};
      cut_run_ = true;
      return;
    }
  }

  std::array<std::uint32_t, 17> r_;  // r0-r14, r15 (PC + 4 while executing), the zero register
  std::uint32_t pc_ = 0;
  std::uint32_t other_sp_ = 0;  // the banked stack pointer not in use
  bool n_ = false, z_ = false, c_ = false, v_ = false, q_ = false, t_ = true;
  std::uint8_t itstate_ = 0;
  std::uint32_t ipsr_ = 0, primask_ = 0, basepri_ = 0, faultmask_ = 0, control_ = 0;

  bool unaligned_trap_ = false, divide_trap_ = false;
  bool exclusive_open_ = false;
  std::uint32_t exclusive_address_ = 0;
  std::uint32_t stack_limit_ = 0;

  bool exit_requested_ = false;
  bool cut_run_ = false;            // end the run after the current instruction
  bool ignore_break_once_ = false;  // resuming from a break at the first instruction
  std::uint32_t dirty_lo_ = 0xFFFFFFFF;
  std::uint64_t dirty_hi_ = 0;
  FaultKind fault_kind_ = FaultKind::DataBusError;
  std::uint32_t fault_address_ = 0;
  bool fault_write_ = false;
  Exit exit_;
  std::uint64_t retired_ = 0;

  bool cycle_model_ = false;
  unsigned flash_wait_states_ = 0;
  bool prefetch_ = true;
  bool line_waits_ = false;  // every new 64-bit flash line waits (no prefetch buffer)
  std::uint32_t ticks_num_ = 1, ticks_den_ = 1, tick_remainder_ = 0;
  std::uint64_t cycles_ = 0;
  std::uint64_t clock_cycles_ = 0;  // the part of cycles_ already turned into board time
  Cycles deadline_ = kNever;
  Cycles cycle_limit_ = kNever;     // cycles_ at which the clock reaches deadline_
  CoverageCounts* coverage_ = nullptr;
  unsigned extra_cycles_ = 0;       // variable cycles the instruction under way added (divide, flash data)
  std::uint8_t pipe_ = kNoPipe;     // register the previous instruction, a single load, loaded
};

void Armv7mEngine::count_coverage(std::uint32_t pc, bool no_effect) {
  std::uint32_t offset = pc - coverage_->base;
  if (offset >= coverage_->size) return;
  ++coverage_->reached[offset >> 1];
  if (no_effect) ++coverage_->not_taken[offset >> 1];
}

inline unsigned Armv7mEngine::timed_cost(const Insn* d, std::uint32_t pc, std::uint32_t next, bool branched) {
  unsigned c = d->cycles;
  std::uint8_t pipe = pipe_;
  pipe_ = kNoPipe;
  if (d->timing > armv7m::kTimingFixed) {
    if (d->timing == armv7m::kTimingIt) {
      // Folded onto the 16-bit instruction before it.
      const Insn& before = d[-1];
      if ((pc & 0xFF) != 0 && before.size == 2 && before.op != Op::Undecoded && !(before.flags & armv7m::kEndsRun))
        c = 0;
    } else {
      // Neighbouring single loads and stores overlap their address and data
      // phases: one cycle after a load, unless the address (or the data
      // stored) is what that load fetched. Nothing pipelines after a store.
      bool store = d->timing == armv7m::kTimingStore;
      bool depends = pipe == d->rn || (register_offset(d->alt) && pipe == d->rm) || (store && pipe == d->rd);
      if (pipe != kNoPipe && !depends) c = 1;
      if (!store) pipe_ = d->rd;
    }
  }
  if (branched) [[unlikely]]
    c += refill(pc, next);
  if (line_waits_ && in_flash(pc) && (((pc + d->size - 1) ^ (pc - 1)) & ~7u)) [[unlikely]]
    c += flash_wait_states_;  // without the prefetch buffer every 64-bit line waits
  if (extra_cycles_ != 0) [[unlikely]] {
    c += extra_cycles_;
    extra_cycles_ = 0;
  }
  return c;
}

bool Armv7mEngine::read_slow(std::uint32_t a, unsigned n, std::uint32_t& v) {
  // Most accesses that get here are a device's: they go on at once.
  if (segments_[a >> 24].device_only && !(a & (n - 1)) && data_watches_.empty()) [[likely]]
    return read_device(a, n, v);
  return read_split(a, n, v);
}

bool Armv7mEngine::read_split(std::uint32_t a, unsigned n, std::uint32_t& v) {
  if (!data_watches_.empty()) check_data_watches(a, n, false);
  if (segments_[a >> 24].device_only && !(a & (n - 1))) return read_device(a, n, v);
  if (const MemoryRegion* r = region_of(a, n)) {
    v = 0;
    std::memcpy(&v, r->bytes + (a - r->base), n);
    return true;
  }
  if (n > 1 && ((a & (n - 1)) || region_of(a, 1) || region_of(a + n - 1, 1))) {
    // Unaligned or straddling a region edge: the bus sees single bytes.
    v = 0;
    for (unsigned i = 0; i < n; ++i) {
      std::uint32_t byte;
      if (!read_slow(a + i, 1, byte)) return false;
      v |= byte << (8 * i);
    }
    return true;
  }
  return read_device(a, n, v);
}

bool Armv7mEngine::write_slow(std::uint32_t a, unsigned n, std::uint32_t v) {
  // Most stores that get here are a device's (a pixel, a pin): they go on at once.
  if (segments_[a >> 24].device_only && !(a & (n - 1)) && data_watches_.empty()) [[likely]]
    return write_device(a, n, v);
  return write_split(a, n, v);
}

bool Armv7mEngine::write_split(std::uint32_t a, unsigned n, std::uint32_t v) {
  if (!data_watches_.empty()) check_data_watches(a, n, true);
  if (segments_[a >> 24].device_only && !(a & (n - 1))) return write_device(a, n, v);
  if (const MemoryRegion* r = region_of(a, n)) {
    if (!r->writable) return fail(FaultKind::DataBusError, a, true);
    std::memcpy(r->bytes + (a - r->base), &v, n);
    if (r->executable) note_code_write(a, n);
    return true;
  }
  if (n > 1 && ((a & (n - 1)) || region_of(a, 1) || region_of(a + n - 1, 1))) {
    for (unsigned i = 0; i < n; ++i)
      if (!write_slow(a + i, 1, (v >> (8 * i)) & 0xFF)) return false;
    return true;
  }
  return write_device(a, n, v);
}

Insn* Armv7mEngine::insn_at(std::uint32_t pc) {
  CodeRegion* c = last_code_;
  if (c == nullptr || pc - c->base >= c->size) {
    c = code_region(pc);
    if (c == nullptr) return nullptr;
    last_code_ = c;
  }
  Insn* d = c->entries.get() + ((pc - c->base) >> 1);
  if (d->op == Op::Undecoded) decode_run(*c, pc);
  return d;
}

// Decodes forward from `pc` to the end of its straight-line run (a branch or
// anything else that ends a run, the end of the page or of the region, or an
// entry decoded before) and gives every new entry its run length.
void Armv7mEngine::decode_run(CodeRegion& c, std::uint32_t pc) {
  std::array<Insn*, kMaxRun> fresh;
  unsigned count = 0, tail = 0;
  std::uint32_t off = pc - c.base;
  const std::uint32_t page = off >> kPageBits;
  for (;;) {
    Insn& e = c.entries.get()[off >> 1];
    if (count > 0 && e.op != Op::Undecoded) {
      tail = e.run;
      break;
    }
    std::uint32_t address = c.base + off;
    std::uint16_t hw1 = off + 2 <= c.size ? static_cast<std::uint16_t>(load_le<2>(c.bytes + off)) : 0;
    if (off + 2 > c.size || (armv7m::is_32bit(hw1) && off + 4 > c.size)) {
      // The instruction runs off the end of the region: fetching its missing part faults.
      e = Insn{};
      e.op = e.alt = Op::FetchFault;
      e.size = 2;
      e.flags = armv7m::kEndsRun;
      e.imm = off + 2 > c.size ? address : address + 2;
    } else {
      std::uint16_t hw2 = armv7m::is_32bit(hw1) ? static_cast<std::uint16_t>(load_le<2>(c.bytes + off + 2)) : 0;
      e = armv7m::decode(address, hw1, hw2);
    }
    if (breaks_.count(address)) e.op = Op::Break;
    set_cost(e);
    c.pages[off >> kPageBits] = 1;
    c.pages[std::min<std::uint32_t>(off + e.size - 1, c.size - 1) >> kPageBits] = 1;
    fresh[count++] = &e;
    off += e.size;
    if ((e.flags & armv7m::kEndsRun) || count == kMaxRun || off + 2 > c.size || (off >> kPageBits) != page) break;
  }
  unsigned run = std::min(tail, kMaxRun - 1);
  for (unsigned i = count; i-- > 0;) {
    run = std::min(run + 1, kMaxRun);
    fresh[i]->run = static_cast<std::uint8_t>(run);
  }
}

void Armv7mEngine::forget_dirty_code() {
  for (CodeRegion& c : code_) {
    std::uint64_t lo = std::max<std::uint64_t>(dirty_lo_, c.base),
                  hi = std::min<std::uint64_t>(dirty_hi_, std::uint64_t(c.base) + c.size);
    if (lo >= hi) continue;
    // The page before may end with an instruction that reaches into the first one.
    std::uint32_t first = static_cast<std::uint32_t>((lo - c.base) >> kPageBits),
                  last = static_cast<std::uint32_t>((hi - 1 - c.base) >> kPageBits);
    if (first > 0) --first;
    for (std::uint32_t p = first; p <= last; ++p) {
      if (!c.pages[p]) continue;
      c.pages[p] = 0;
      Insn* entries = c.entries.get();
      for (std::uint32_t i = p * (kPageSize / 2); i < std::min((p + 1) * (kPageSize / 2), (c.size + 1) / 2); ++i)
        entries[i].op = Op::Undecoded;
    }
  }
  // The page before the first may hold an instruction reaching into it.
  drop_translations(dirty_lo_ < kPageSize ? 0 : dirty_lo_ - kPageSize, dirty_hi_);
  dirty_lo_ = 0xFFFFFFFF;
  dirty_hi_ = 0;
}

#if KESTREL_ARMV7M_JIT
armv7m::JitLayout Armv7mEngine::jit_layout() const {
  auto at = [this](const void* member) {
    return static_cast<std::size_t>(static_cast<const char*>(member) - reinterpret_cast<const char*>(this));
  };
  armv7m::JitLayout l{};
  l.regs = at(r_.data());
  l.n = at(&n_);
  l.z = at(&z_);
  l.c = at(&c_);
  l.v = at(&v_);
  l.q = at(&q_);
  l.divide_trap = at(&divide_trap_);
  l.cycles = at(&cycles_);
  l.retired = at(&retired_);
  l.cycle_limit = at(&cycle_limit_);
  l.budget = at(&jit_budget_);
  l.pipe = at(&pipe_);
  l.itstate = at(&itstate_);
  l.t = at(&t_);
  l.ipsr = at(&ipsr_);
  l.stack_limit = at(&stack_limit_);
  l.segments = at(segments_.data());
  l.segment_size = sizeof(Segment);
  l.seg_base = offsetof(Segment, base);
  l.seg_size = offsetof(Segment, size);
  l.seg_write_size = offsetof(Segment, write_size);
  l.seg_bytes = offsetof(Segment, bytes);
  l.seg_code_pages = offsetof(Segment, code_pages);
  static_assert(sizeof(bool) == 1 && kNoPipe == armv7m::kJitNoPipe);
  return l;
}

const armv7m::JitBlock* Armv7mEngine::translate(Insn* d, std::uint32_t pc, JitSlot& slot) {
  const CodeRegion& c = *last_code_;
  const armv7m::JitSlots slots{c.jit_slots.get(), c.base, c.size, sizeof(JitSlot)};
  const armv7m::JitBlock* b = jit_->translate(d, pc, d->run, jit_timing_, slots);
  if (b == nullptr && jit_->full()) {
    drop_translations();
    b = jit_->translate(d, pc, d->run, jit_timing_, slots);
  }
  slot.block = b;
  jit_hot_.push_back(HotSlot{&slot, pc});
  return b;
}
#endif

// Forgets the translations of runs that overlap [lo, hi) and lets them
// grow hot again; the whole cache when they are all forgotten.
void Armv7mEngine::drop_translations(std::uint32_t lo, std::uint64_t hi) {
#if KESTREL_ARMV7M_JIT
  if (!jit_) return;
  bool all = lo == 0 && hi == std::uint64_t(1) << 32;
  std::erase_if(jit_hot_, [&](const HotSlot& h) {
    const auto* b = static_cast<const armv7m::JitBlock*>(h.slot->block);
    std::uint64_t end = b ? b->end : std::uint64_t(h.pc) + 4;
    if (!all && (end <= lo || h.pc >= hi)) return false;
    h.slot->block = nullptr;
    h.slot->heat = 0;
    return true;
  });
  if (all) jit_->clear();
#else
  (void)lo;
  (void)hi;
#endif
}

Exit Armv7mEngine::run(Cycles deadline, std::uint64_t max_instructions, bool ignore_break_at_start) {
  Exit exit = run_to(deadline, max_instructions, ignore_break_at_start);
  sync_clock();
  return exit;
}

Exit Armv7mEngine::run_to(Cycles deadline, std::uint64_t max_instructions, bool ignore_break_at_start) {
  exit_requested_ = false;
  const std::uint64_t start = retired_;
  bool first = true;
  deadline_ = deadline;  // the host may lower it during the run
  for (;;) {
    sync_clock();
    if (dirty_hi_ != 0) forget_dirty_code();
    cut_run_ = false;
    if (watch_hit_) {
      Exit hit = *watch_hit_;
      watch_hit_.reset();
      return hit;
    }
    if (exit_requested_) {
      exit_requested_ = false;
      return Exit{Exit::Yield};
    }
    if (stack_limit_ != 0 && r_[13] < stack_limit_) return Exit{Exit::StackLimit};
    Cycles now = clock_.now();
    std::uint64_t done = retired_ - start;
    if (now >= deadline_ || done >= max_instructions) return Exit{Exit::Deadline};
    if (!t_) return Exit{Exit::Fault, FaultKind::InvalidState, pc_};
    Insn* d = insn_at(pc_);
    if (d == nullptr) return Exit{Exit::Fault, FaultKind::FetchBusError, pc_};
    // Every instruction takes at least one board tick but a folded IT; the
    // deadline itself is checked as each instruction retires.
    std::uint64_t budget = std::min(max_instructions - done, deadline_ - now);
    set_cycle_limit();
    ignore_break_once_ = first && ignore_break_at_start;
    first = false;
    if (!(itstate_ & 0xF)) itstate_ = 0;  // IT[3:0] clear is outside any block, whatever the host left in IT[7:4]
    Stop stop;
    if (cycle_model_)
      stop = coverage_ ? execute_from<true, true>(d, budget) : execute_from<true, false>(d, budget);
    else
      stop = coverage_ ? execute_from<false, true>(d, budget) : execute_from<false, false>(d, budget);
    if (stop == kExit) {
      if (exit_.kind == Exit::Fault) watch_hit_.reset();  // the access did not complete
      if (exit_.kind == Exit::Break) {
        sync_clock();
        if (host_.at_break(pc_)) continue;  // the host moved the PC on: the run goes on from there
      }
      return exit_;
    }
  }
}

// BXWritePC / LoadWritePC: interworking branch, or exception return in
// handler mode. False: the run exits with ExceptionReturn.
bool Armv7mEngine::write_pc_interworking(std::uint32_t v, std::uint32_t& next) {
  if (ipsr_ != 0 && (v >> 28) == 0xF) {
    exit_ = Exit{Exit::ExceptionReturn, FaultKind::UndefinedInstruction, v};
    return false;
  }
  t_ = v & 1;
  next = v & ~1u;
  return true;
}

std::uint32_t Armv7mEngine::mrs(unsigned sysm) const {
  switch (sysm) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 5:
    case 6:
    case 7: {
      // EPSR reads as zero.
      std::uint32_t v = 0;
      if (sysm & 1) v |= ipsr_;
      if (!(sysm & 4)) v |= apsr();
      return v;
    }
    case 8: return privileged() ? sysreg(SysReg::Msp) : 0;
    case 9: return privileged() ? sysreg(SysReg::Psp) : 0;
    case 16: return primask_;
    case 17:
    case 18: return basepri_;
    case 19: return faultmask_;
    default: return control_;
  }
}

void Armv7mEngine::msr(unsigned sysm, std::uint32_t v) {
  if (sysm < 8) {
    if (!(sysm & 4)) set_apsr((apsr() & ~0xF8000000u) | (v & 0xF8000000u));
    return;
  }
  if (!privileged()) return;
  switch (sysm) {
    case 8: (psp_active() ? other_sp_ : r_[13]) = v & ~3u; break;
    case 9: (psp_active() ? r_[13] : other_sp_) = v & ~3u; break;
    case 16: primask_ = v & 1; break;
    case 17: basepri_ = v & 0xFF; break;
    case 18:
      if ((v & 0xFF) != 0 && ((v & 0xFF) < basepri_ || basepri_ == 0)) basepri_ = v & 0xFF;
      break;
    case 19:
      if (above_hardfault()) faultmask_ = v & 1;
      break;
    default: {  // CONTROL: SPSEL only changes in thread mode
      bool was_psp = psp_active();
      control_ = (control_ & ~1u) | (v & 1);
      if (ipsr_ == 0) control_ = (control_ & ~2u) | (v & 2);
      bank_stack_pointer(was_psp);
    }
  }
}

// Executes from `d` (the entry at pc_) at most `budget` instructions, and
// takes what it executed off `budget`. In an IT block: the rest of the block
// as far as it is straight-line code, each instruction conditioned by
// ITSTATE, which advances. Outside: run after run, IT blocks included, for as
// long as one run leads to the next with nothing for the boundary checks in
// run() to see. pc_ is left at the next instruction.
// Threaded dispatch: outside IT blocks, the commonest instructions (data
// processing, single loads and stores, direct branches) retire in their own handler and jump
// from there to the next instruction's handler. Each handler's own indirect
// jump is predicted from where it stands, which one shared jump is not.
#define KESTREL_DISPATCH_NEXT    \
  d += d->size >> 1;             \
  if (--left == 0) goto run_end; \
  r_[15] = pc + 4;               \
  next = pc + d->size;           \
  op = d->op;                    \
  goto* kHandlers[std::size_t(op)];
// The end of a data-processing instruction: no branch, no variable cycles.
#define KESTREL_NEXT_PLAIN                            \
  if constexpr (InIt) {                               \
    goto retire;                                      \
  } else {                                            \
    if constexpr (Timed) {                            \
      if (line_waits_) [[unlikely]] {                 \
        cycles_ += timed_cost(d, pc, next, false);    \
      } else {                                        \
        pipe_ = kNoPipe;                              \
        cycles_ += d->cycles;                         \
      }                                               \
    } else {                                          \
      cycles_ += 1;                                   \
    }                                                 \
    ++retired_;                                       \
    if constexpr (Covered) count_coverage(pc, false); \
    pc = next;                                        \
    if (cycles_ >= cycle_limit_) [[unlikely]] {       \
      pc_ = pc;                                       \
      return kBoundary;                               \
    }                                                 \
    KESTREL_DISPATCH_NEXT                             \
  }
// The end of a single load or store: no branch; a store into decoded code
// or a watched access ends the run.
#define KESTREL_NEXT_MEMORY(store, register_offset)          \
  if constexpr (InIt) {                                      \
    goto memory_done;                                        \
  } else {                                                   \
    if constexpr (Timed)                                     \
      cycles_ += memory_cost<store, register_offset>(d, pc); \
    else                                                     \
      cycles_ += 1;                                          \
    ++retired_;                                              \
    if constexpr (Covered) count_coverage(pc, false);        \
    pc = next;                                               \
    if (cycles_ >= cycle_limit_ || cut_run_) [[unlikely]] {  \
      pc_ = pc;                                              \
      return kBoundary;                                      \
    }                                                        \
    KESTREL_DISPATCH_NEXT                                    \
  }

template <bool InIt, bool Timed, bool Covered>
Armv7mEngine::Stop Armv7mEngine::execute(Insn* d, std::uint64_t& budget) {
  // Every operation without a handler of its own goes through the switch.
  static const std::array<const void*, std::size_t(Op::Count)> kHandlers = ({
    std::array<const void*, std::size_t(Op::Count)> t;
    t.fill(&&dispatch);
#define KESTREL_DP_HANDLERS(name)               \
  t[std::size_t(Op::name##I)] = &&op_##name##I; \
  t[std::size_t(Op::name##R)] = &&op_##name##R; \
  t[std::size_t(Op::name##S)] = &&op_##name##S;
    KESTREL_ARMV7M_DP_OPS(KESTREL_DP_HANDLERS)
#undef KESTREL_DP_HANDLERS
#define KESTREL_MEMORY_HANDLERS(name)                 \
  t[std::size_t(Op::name##I)] = &&op_##name##I;       \
  t[std::size_t(Op::name##Pre)] = &&op_##name##Pre;   \
  t[std::size_t(Op::name##Post)] = &&op_##name##Post; \
  t[std::size_t(Op::name##Reg)] = &&op_##name##Reg;
    KESTREL_MEMORY_HANDLERS(Ldr)
    KESTREL_MEMORY_HANDLERS(Ldrh)
    KESTREL_MEMORY_HANDLERS(Ldrsh)
    KESTREL_MEMORY_HANDLERS(Ldrb)
    KESTREL_MEMORY_HANDLERS(Ldrsb)
    KESTREL_MEMORY_HANDLERS(Str)
    KESTREL_MEMORY_HANDLERS(Strh)
    KESTREL_MEMORY_HANDLERS(Strb)
#undef KESTREL_MEMORY_HANDLERS
    t[std::size_t(Op::B)] = &&op_B;
    t[std::size_t(Op::Bl)] = &&op_Bl;
    t[std::size_t(Op::Cbz)] = &&op_Cbz;
    t[std::size_t(Op::Cbnz)] = &&op_Cbnz;
    // The rest go straight to their case in the switch: one indirect jump
    // from where the instruction before stands, not two.
    for (Op op : {Op::Ldm, Op::Stm}) t[std::size_t(op)] = &&op_Ldm;
    for (Op op : {Op::Tbb, Op::Tbh}) t[std::size_t(op)] = &&op_Tbb;
    t[std::size_t(Op::Bx)] = &&op_Bx;
    t[std::size_t(Op::Blx)] = &&op_Blx;
    t[std::size_t(Op::It)] = &&op_It;
    t[std::size_t(Op::Movt)] = &&op_Movt;
    t[std::size_t(Op::Mul)] = &&op_Mul;
    t[std::size_t(Op::Mla)] = &&op_Mla;
    t[std::size_t(Op::Ubfx)] = &&op_Ubfx;
    t[std::size_t(Op::Uxtb)] = &&op_Uxtb;
    t[std::size_t(Op::Uxth)] = &&op_Uxth;
    t[std::size_t(Op::LdrPc)] = &&op_LdrPc;
    for (Op op : {Op::Ldrd, Op::Strd}) t[std::size_t(op)] = &&op_Ldrd;
    t;
  });
  Stop stop = kGoOn;
  std::uint32_t pc = pc_;
  bool step_inside = false;  // interpreting one instruction a translated block left to us
  for (;;) {
  run_start: __attribute__((unused));  // d: the first instruction of a run, decoded
    if constexpr (!InIt && !Covered) {
      // A translated block; an instruction it leaves to the interpreter
      // (a device access, the rare cases) runs alone, and translated code
      // takes over again after it (see run_end).
      step_inside = false;
      if (jit_) {
        Translated how = run_translated(d, pc, budget);
        if (how != kNotTranslated) {
          if (cycles_ >= cycle_limit_) [[unlikely]] {
            pc_ = pc;
            return kBoundary;
          }
          if (how == kRunOver) goto run_end;
          if (itstate_ & 0xF) {
            // It left an instruction inside an IT block: the rest of the
            // block as the chain below runs it.
            pc_ = pc;
            Stop in_block = execute<true, Timed, Covered>(d, budget);
            if (in_block != kGoOn) return in_block;
            pc = pc_;
            goto run_end;
          }
          step_inside = d->run > 1;  // else it ends the run anyway
        }
      }
    }
    std::uint64_t n;
    if constexpr (InIt)
      n = std::min<std::uint64_t>({budget, 4u - unsigned(std::countr_zero(unsigned(itstate_ & 0xF))), d->run});
    else
      n = std::min<std::uint64_t>(budget, step_inside ? 1 : d->run);
    budget -= n;
    {
      std::uint64_t left = n;
      std::uint32_t next = 0;
      Op op = Op::Undecoded;
      bool skipped = false;  // failed its IT condition: one cycle, no effect
      // Evaluated only by the instructions that can set flags.
      auto setflags = [&d] {
        return (d->flags & armv7m::kSetFlags) || (!InIt && (d->flags & armv7m::kSetFlagsOutsideIt));
      };
      if (left == 0) goto run_end;
    next_instruction: __attribute__((unused));  // reached by a jump only inside IT blocks
      r_[15] = pc + 4;
      next = pc + d->size;
      op = d->op;
      if constexpr (!InIt) goto* kHandlers[std::size_t(op)];
      skipped = false;
    dispatch:
      if constexpr (InIt) {
        if (op != Op::Break && !(d->flags & armv7m::kOwnCondition) && !condition_passed(itstate_ >> 4)) {
          skipped = true;
          goto retire;
        }
      }
      switch (op) {
        // ---- data processing
#define KESTREL_DP_CASES(name)                                                                                       \
  case Op::name##I:                                                                                                  \
  op_##name##I:                                                                                                      \
    data_processing<armv7m::k##name>(d, r_[d->rn], d->imm, (d->flags & armv7m::kImmCarry) ? bool(d->imm >> 31) : c_, \
                                     setflags());                                                                    \
    KESTREL_NEXT_PLAIN                                                                                               \
  case Op::name##R:                                                                                                  \
  op_##name##R:                                                                                                      \
    data_processing<armv7m::k##name>(d, r_[d->rn], r_[d->rm], c_, setflags());                                       \
    KESTREL_NEXT_PLAIN                                                                                               \
  case Op::name##S:                                                                                                  \
  op_##name##S: {                                                                                                    \
    bool carry;                                                                                                      \
    std::uint32_t b = shift_c(r_[d->rm], d->shift_type, d->shift_n, c_, carry);                                      \
    data_processing<armv7m::k##name>(d, r_[d->rn], b, carry, setflags());                                            \
    KESTREL_NEXT_PLAIN                                                                                               \
  }
        KESTREL_ARMV7M_DP_OPS(KESTREL_DP_CASES)
#undef KESTREL_DP_CASES

        case Op::MovShiftReg: {
          bool carry;
          std::uint32_t result = shift_c(r_[d->rm], d->shift_type, r_[d->ra] & 0xFF, c_, carry);
          wr(d->rd, result);
          if (setflags()) {
            set_nz(result);
            c_ = carry;
          }
          break;
        }
        case Op::Movt:
        op_Movt:
          wr(d->rd, (r_[d->rd] & 0xFFFF) | (d->imm << 16)); break;
        case Op::AddPc: next = (r_[d->rn] + r_[d->rm]) & ~1u; break;
        case Op::MovPc: next = r_[d->rm] & ~1u; break;

        // ---- multiply and divide
        case Op::Mul:
        op_Mul: {
          std::uint32_t result = r_[d->rn] * r_[d->rm];
          wr(d->rd, result);
          if (setflags()) set_nz(result);
          break;
        }
        case Op::Mla:
        op_Mla:
          wr(d->rd, r_[d->ra] + r_[d->rn] * r_[d->rm]); break;
        case Op::Mls: wr(d->rd, r_[d->ra] - r_[d->rn] * r_[d->rm]); break;
        case Op::Smull:
        case Op::Smlal:
        case Op::Umull:
        case Op::Umlal: {
          bool sign = op == Op::Smull || op == Op::Smlal;
          bool accumulate = op == Op::Smlal || op == Op::Umlal;
          if constexpr (Timed) extra_cycles_ += long_multiply_extra(r_[d->rn], r_[d->rm], sign);
          std::uint64_t product = sign ? std::uint64_t(std::int64_t(std::int32_t(r_[d->rn])) * std::int32_t(r_[d->rm]))
                                       : std::uint64_t(r_[d->rn]) * r_[d->rm];
          if (accumulate) product += (std::uint64_t(r_[d->ra]) << 32) | r_[d->rd];
          wr(d->rd, static_cast<std::uint32_t>(product));
          wr(d->ra, static_cast<std::uint32_t>(product >> 32));
          break;
        }
        case Op::Sdiv:
        case Op::Udiv: {
          std::uint32_t a = r_[d->rn], b = r_[d->rm], result;
          if constexpr (Timed) extra_cycles_ += divide_cycles(a, b, op == Op::Sdiv);
          if (b == 0) {
            if (divide_trap_) {
              fail(FaultKind::DivideByZero, 0);
              goto fault;
            }
            result = 0;
          } else if (op == Op::Udiv) {
            result = a / b;
          } else if (a == 0x80000000u && b == 0xFFFFFFFFu) {
            result = a;  // the quotient overflows and wraps
          } else {
            result = static_cast<std::uint32_t>(std::int32_t(a) / std::int32_t(b));
          }
          wr(d->rd, result);
          break;
        }

        // ---- bit fields, saturation, bytes
        case Op::Bfi: {
          std::uint32_t mask = low_mask(d->cond + 1u) << d->shift_n;
          wr(d->rd, (r_[d->rd] & ~mask) | ((r_[d->rn] << d->shift_n) & mask));
          break;
        }
        case Op::Ubfx:
        op_Ubfx:
          wr(d->rd, (r_[d->rn] >> d->shift_n) & low_mask(d->cond + 1u)); break;
        case Op::Sbfx: {
          unsigned width = d->cond + 1u;
          wr(d->rd, sign_extend(r_[d->rn] >> d->shift_n, width));
          break;
        }
        case Op::Ssat:
        case Op::Usat: {
          bool ignored;
          std::int64_t value = std::int32_t(shift_c(r_[d->rn], d->shift_type, d->shift_n, c_, ignored));
          std::int64_t lo, hi;
          if (op == Op::Ssat) {
            hi = (std::int64_t(1) << (d->cond - 1)) - 1;
            lo = -hi - 1;
          } else {
            hi = (std::int64_t(1) << d->cond) - 1;
            lo = 0;
          }
          std::int64_t result = std::clamp(value, lo, hi);
          if (result != value) q_ = true;
          wr(d->rd, static_cast<std::uint32_t>(result));
          break;
        }
        case Op::Clz: wr(d->rd, static_cast<std::uint32_t>(std::countl_zero(r_[d->rm]))); break;
        case Op::Rbit: wr(d->rd, rbit(r_[d->rm])); break;
        case Op::Rev: wr(d->rd, __builtin_bswap32(r_[d->rm])); break;
        case Op::Rev16: {
          std::uint32_t v = r_[d->rm];
          wr(d->rd, ((v & 0x00FF00FFu) << 8) | ((v >> 8) & 0x00FF00FFu));
          break;
        }
        case Op::Revsh: {
          std::uint32_t v = r_[d->rm];
          wr(d->rd, sign_extend(((v & 0xFF) << 8) | ((v >> 8) & 0xFF), 16));
          break;
        }
        case Op::Sxtb: wr(d->rd, sign_extend(ror(r_[d->rm], d->shift_n), 8)); break;
        case Op::Sxth: wr(d->rd, sign_extend(ror(r_[d->rm], d->shift_n), 16)); break;
        case Op::Uxtb:
        op_Uxtb:
          wr(d->rd, ror(r_[d->rm], d->shift_n) & 0xFF); break;
        case Op::Uxth:
        op_Uxth:
          wr(d->rd, ror(r_[d->rm], d->shift_n) & 0xFFFF);
          break;

          // ---- single loads and stores
#define KESTREL_LOAD_CASES(name, size, sign)                                     \
  case Op::name##I:                                                              \
  op_##name##I: {                                                                \
    std::uint32_t v;                                                             \
    if (!load<size, sign>(r_[d->rn] + d->imm, v)) goto fault;                    \
    wr(d->rd, v);                                                                \
    KESTREL_NEXT_MEMORY(false, false)                                            \
  }                                                                              \
  case Op::name##Pre:                                                            \
  op_##name##Pre: {                                                              \
    std::uint32_t a = r_[d->rn] + d->imm, v;                                     \
    if (!load<size, sign>(a, v)) goto fault;                                     \
    wr(d->rn, a);                                                                \
    wr(d->rd, v);                                                                \
    KESTREL_NEXT_MEMORY(false, false)                                            \
  }                                                                              \
  case Op::name##Post:                                                           \
  op_##name##Post: {                                                             \
    std::uint32_t a = r_[d->rn], v;                                              \
    if (!load<size, sign>(a, v)) goto fault;                                     \
    wr(d->rn, a + d->imm);                                                       \
    wr(d->rd, v);                                                                \
    KESTREL_NEXT_MEMORY(false, false)                                            \
  }                                                                              \
  case Op::name##Reg:                                                            \
  op_##name##Reg: {                                                              \
    std::uint32_t v;                                                             \
    if (!load<size, sign>(r_[d->rn] + (r_[d->rm] << d->shift_n), v)) goto fault; \
    wr(d->rd, v);                                                                \
    KESTREL_NEXT_MEMORY(false, true)                                             \
  }
#define KESTREL_STORE_CASES(name, size)                                             \
  case Op::name##I:                                                                 \
  op_##name##I:                                                                     \
    if (!store<size>(r_[d->rn] + d->imm, r_[d->rd])) goto fault;                    \
    KESTREL_NEXT_MEMORY(true, false)                                                \
  case Op::name##Pre:                                                               \
  op_##name##Pre: {                                                                 \
    std::uint32_t a = r_[d->rn] + d->imm;                                           \
    if (!store<size>(a, r_[d->rd])) goto fault;                                     \
    wr(d->rn, a);                                                                   \
    KESTREL_NEXT_MEMORY(true, false)                                                \
  }                                                                                 \
  case Op::name##Post:                                                              \
  op_##name##Post: {                                                                \
    std::uint32_t a = r_[d->rn];                                                    \
    if (!store<size>(a, r_[d->rd])) goto fault;                                     \
    wr(d->rn, a + d->imm);                                                          \
    KESTREL_NEXT_MEMORY(true, false)                                                \
  }                                                                                 \
  case Op::name##Reg:                                                               \
  op_##name##Reg:                                                                   \
    if (!store<size>(r_[d->rn] + (r_[d->rm] << d->shift_n), r_[d->rd])) goto fault; \
    KESTREL_NEXT_MEMORY(true, true)
          KESTREL_LOAD_CASES(Ldr, 4, false)
          KESTREL_LOAD_CASES(Ldrh, 2, false)
          KESTREL_LOAD_CASES(Ldrsh, 2, true)
          KESTREL_LOAD_CASES(Ldrb, 1, false)
          KESTREL_LOAD_CASES(Ldrsb, 1, true)
          KESTREL_STORE_CASES(Str, 4)
          KESTREL_STORE_CASES(Strh, 2)
          KESTREL_STORE_CASES(Strb, 1)
#undef KESTREL_LOAD_CASES
#undef KESTREL_STORE_CASES

        case Op::LdrPc:
        op_LdrPc: {
          std::uint32_t base = r_[d->rn], a = base, written = base;
          switch (d->shift_type) {
            case armv7m::kOffset: a = base + d->imm; break;
            case armv7m::kPreIndexed: a = written = base + d->imm; break;
            case armv7m::kPostIndexed: written = base + d->imm; break;
            default: a = base + (r_[d->rm] << d->shift_n); break;
          }
          std::uint32_t v;
          if (!load<4, false>(a, v)) goto fault;
          if (d->shift_type == armv7m::kPreIndexed || d->shift_type == armv7m::kPostIndexed) wr(d->rn, written);
          if (!write_pc_interworking(v, next)) {
            next = pc;
            stop = kExit;
          }
          goto memory_done;
        }
        case Op::Ldrd:
        case Op::Strd:
        op_Ldrd: {
          std::uint32_t base = r_[d->rn], offset_address = base + d->imm;
          std::uint32_t a = d->shift_type == armv7m::kPostIndexed ? base : offset_address;
          if (a & 3) {
            fail(FaultKind::Unaligned, a);
            goto fault;
          }
          if (op == Op::Ldrd) {
            std::uint32_t v1, v2;
            if (!read<4>(a, v1) || !read<4>(a + 4, v2)) goto fault;
            wr(d->rd, v1);
            wr(d->ra, v2);
          } else {
            if (!write<4>(a, r_[d->rd]) || !write<4>(a + 4, r_[d->ra])) goto fault;
          }
          if (d->shift_type != armv7m::kOffset) wr(d->rn, offset_address);
          goto memory_done;
        }
        case Op::Ldm:
        case Op::Stm:
        op_Ldm: {
          std::uint32_t list = d->imm, base = r_[d->rn];
          std::uint32_t bytes = 4u * register_count(list);
          std::uint32_t a = (d->flags & armv7m::kDecrementBefore) ? base - bytes : base;
          std::uint32_t written = (d->flags & armv7m::kDecrementBefore) ? base - bytes : base + bytes;
          if (a & 3) {
            fail(FaultKind::Unaligned, a);
            goto fault;
          }
          if (op == Op::Stm) {
            for (std::uint32_t m = list; m != 0; m &= m - 1, a += 4)
              if (!write<4>(a, r_[std::countr_zero(m)])) goto fault;
            if (d->flags & armv7m::kWriteback) wr(d->rn, written);
            goto memory_done;
          }
          // All loads first: a fault leaves every register as it was.
          std::array<std::uint32_t, 16> values;
          for (std::uint32_t m = list; m != 0; m &= m - 1, a += 4)
            if (!read<4>(a, values[std::countr_zero(m)])) goto fault;
          if (d->flags & armv7m::kWriteback) wr(d->rn, written);
          for (std::uint32_t m = list & 0x7FFF; m != 0; m &= m - 1)
            wr(std::countr_zero(m), values[std::countr_zero(m)]);
          if ((list & 0x8000) && !write_pc_interworking(values[15], next)) {
            next = pc;
            stop = kExit;
          }
          goto memory_done;
        }

        // ---- exclusives
        case Op::Ldrex:
        case Op::Ldrexb:
        case Op::Ldrexh: {
          unsigned size = op == Op::Ldrex ? 4 : op == Op::Ldrexh ? 2 : 1;
          std::uint32_t a = r_[d->rn] + d->imm, v;
          if (a & (size - 1)) {
            fail(FaultKind::Unaligned, a);
            goto fault;
          }
          bool ok = size == 4 ? read<4>(a, v) : size == 2 ? read<2>(a, v) : read<1>(a, v);
          if (!ok) goto fault;
          wr(d->rd, v);
          exclusive_open_ = true;
          exclusive_address_ = a;
          goto memory_done;
        }
        case Op::Strex:
        case Op::Strexb:
        case Op::Strexh: {
          unsigned size = op == Op::Strex ? 4 : op == Op::Strexh ? 2 : 1;
          std::uint32_t a = r_[d->rn] + d->imm;
          if (a & (size - 1)) {
            fail(FaultKind::Unaligned, a);
            goto fault;
          }
          std::uint32_t status = 1;
          if (exclusive_open_ && exclusive_address_ == a) {
            std::uint32_t v = r_[d->rm];
            bool ok = size == 4 ? write<4>(a, v) : size == 2 ? write<2>(a, v) : write<1>(a, v);
            if (!ok) goto fault;
            status = 0;
          }
          exclusive_open_ = false;
          wr(d->rd, status);
          goto memory_done;
        }
        case Op::Clrex: exclusive_open_ = false; break;

        // ---- branches
        case Op::Tbb:
        case Op::Tbh:
        op_Tbb: {
          std::uint32_t offset;
          if (op == Op::Tbb) {
            if (!load<1, false>(r_[d->rn] + r_[d->rm], offset)) goto fault;
          } else {
            if (!load<2, false>(r_[d->rn] + (r_[d->rm] << 1), offset)) goto fault;
          }
          next = pc + 4 + 2 * offset;
          goto memory_done;
        }
        case Op::B:
          if (d->cond == 14 || condition_passed(d->cond)) next = d->imm;
          break;
        case Op::Bl:
          r_[14] = next | 1;
          next = d->imm;
          break;
        case Op::Bx:
        op_Bx:
          if (!write_pc_interworking(r_[d->rm], next)) {
            next = pc;
            stop = kExit;
          }
          break;
        case Op::Blx:
        op_Blx: {
          std::uint32_t target = r_[d->rm];
          r_[14] = next | 1;
          t_ = target & 1;
          next = target & ~1u;
          break;
        }
        case Op::Cbz:
          if (r_[d->rn] == 0) next = d->imm;
          break;
        case Op::Cbnz:
          if (r_[d->rn] != 0) next = d->imm;
          break;

        // ---- system
        case Op::It:
        op_It:
          itstate_ = static_cast<std::uint8_t>(d->imm); break;
        case Op::Nop: break;
        case Op::Wait:
          exit_ = Exit{Exit::WaitForInterrupt};
          stop = kExit;
          break;
        case Op::Svc:
          exit_ = Exit{Exit::SupervisorCall, FaultKind::UndefinedInstruction, d->imm};
          stop = kExit;
          break;
        case Op::Cps:
          if (privileged()) {
            bool disable = d->shift_type;
            if (d->imm & 2) primask_ = disable;
            if (d->imm & 1) {
              if (!disable)
                faultmask_ = 0;
              else if (above_hardfault())
                faultmask_ = 1;
            }
          }
          exit_ = Exit{Exit::Yield};
          stop = kExit;
          break;
        case Op::Mrs: wr(d->rd, mrs(d->shift_n)); break;
        case Op::Msr:
          msr(d->shift_n, r_[d->rn]);
          if (d->shift_n >= 16 && d->shift_n <= 19) {
            exit_ = Exit{Exit::Yield};
            stop = kExit;
          }
          break;

        // ---- stops before the instruction
        case Op::Break:
          if (ignore_break_once_ && left == n) {
            ignore_break_once_ = false;
            op = d->alt;
            goto dispatch;
          }
          exit_ = Exit{Exit::Break, FaultKind::UndefinedInstruction, pc};
          pc_ = pc;
          return kExit;
        case Op::BranchToSelf:
          exit_ = Exit{Exit::BranchToSelf, FaultKind::UndefinedInstruction, pc};
          pc_ = pc;
          return kExit;
        case Op::Bkpt:
          exit_ = Exit{Exit::Breakpoint, FaultKind::UndefinedInstruction, d->imm};
          pc_ = pc;
          return kExit;
        case Op::NoCoprocessor: fail(FaultKind::NoCoprocessor, pc); goto fault;
        case Op::FetchFault: fail(FaultKind::FetchBusError, d->imm); goto fault;
        case Op::Undecoded:  // forgotten under a run: decode it at the boundary
          pc_ = pc;
          return kBoundary;
        case Op::Undefined:
        case Op::Count: fail(FaultKind::UndefinedInstruction, pc); goto fault;
      }
      goto retire;
    memory_done:
      if (cut_run_) stop = kBoundary;
    retire: {
      unsigned cost = 1;
      if constexpr (Timed) {
        if (skipped) {
          pipe_ = kNoPipe;
        } else if (d->timing == armv7m::kTimingPlain && !line_waits_) {
          pipe_ = kNoPipe;
          cost = d->cycles;
        } else {
          cost = timed_cost(d, pc, next, next != pc + d->size && stop != kExit);
        }
      }
      cycles_ += cost;
      ++retired_;
      if constexpr (Covered) count_coverage(pc, skipped || fell_through(d, op));
    }
      if constexpr (InIt) {
        if (op != Op::It) it_advance();
      }
      pc = next;
      if (stop != kGoOn || cycles_ >= cycle_limit_) [[unlikely]] {
        pc_ = pc;
        return stop != kGoOn ? stop : kBoundary;
      }
      if constexpr (InIt) {
        d += d->size >> 1;
        if (--left != 0) goto next_instruction;
        goto run_end;
      } else {
        KESTREL_DISPATCH_NEXT
      }
      // Direct branches outside IT blocks. Each ends its run, so it retires
      // here and goes straight on into the run at its target, with only the
      // checks a direct branch needs: it leaves the Thumb bit and ITSTATE as
      // they were, and its target is in the code region it stands in or the
      // full chain below finds it.
    op_B:
      if (d->cond == 14 || condition_passed(d->cond)) next = d->imm;
      goto branch_retire;
    op_Bl:
      r_[14] = next | 1;
      next = d->imm;
      goto branch_retire;
    op_Cbz:
      if (r_[d->rn] == 0) next = d->imm;
      goto branch_retire;
    op_Cbnz:
      if (r_[d->rn] != 0) next = d->imm;
    branch_retire:
      if constexpr (InIt) {
        goto retire;  // not reached: an IT block dispatches through the switch
      } else {
        if constexpr (Timed)
          cycles_ += timed_cost(d, pc, next, next != pc + d->size);
        else
          cycles_ += 1;
        ++retired_;
        if constexpr (Covered) count_coverage(pc, fell_through(d, op));
        pc = next;
        if (cycles_ >= cycle_limit_) [[unlikely]] {
          pc_ = pc;
          return kBoundary;
        }
        ignore_break_once_ = false;
        const CodeRegion* c = last_code_;
        if (budget == 0 || (stack_limit_ != 0 && r_[13] < stack_limit_) || pc - c->base >= c->size) [[unlikely]]
          goto run_end;
        d = c->entries.get() + ((pc - c->base) >> 1);
        if (d->op == Op::Undecoded) [[unlikely]]
          goto run_end;
        if (jit_) goto run_start;
        n = left = std::min<std::uint64_t>(budget, d->run);
        budget -= n;
        r_[15] = pc + 4;
        next = pc + d->size;
        op = d->op;
        goto* kHandlers[std::size_t(op)];
      }
    fault:
      extra_cycles_ = 0;
      pipe_ = kNoPipe;
      exit_ = Exit{Exit::Fault, fault_kind_, fault_address_, fault_write_};
      pc_ = pc;
      return kExit;
    }
  run_end:
    if constexpr (InIt) {
      pc_ = pc;
      return kGoOn;
    } else {
      if (step_inside) {
        // Back from the one instruction a block left to us, in the middle
        // of its run: d and pc are the next one's.
        step_inside = false;
        if (budget != 0) goto run_start;
      }
      // Chain into the next run: the deadline is within the budget, and what
      // the boundary would stop for (a Thumb bit cleared by a branch, the
      // stack limit, code not decoded yet) sends us back there. An IT block
      // runs here too, and the chain goes on after it.
      if (ignore_break_once_) ignore_break_once_ = false;
      for (;;) {
        if (budget == 0 || !t_ || (stack_limit_ != 0 && r_[13] < stack_limit_)) {
          pc_ = pc;
          return kGoOn;
        }
        const CodeRegion* c = last_code_;
        Insn* e = c->entries.get() + ((pc - c->base) >> 1);
        if (pc - c->base >= c->size || e->op == Op::Undecoded) {
          pc_ = pc;
          return kGoOn;
        }
        d = e;
        if (!(itstate_ & 0xF)) break;
        pc_ = pc;
        Stop in_block = execute<true, Timed, Covered>(d, budget);
        if (in_block != kGoOn) return in_block;
        pc = pc_;
      }
    }
  }
}
#undef KESTREL_NEXT_MEMORY
#undef KESTREL_NEXT_PLAIN
#undef KESTREL_DISPATCH_NEXT

}  // namespace

bool translation_by_default() {
  const char* setting = std::getenv("KESTREL_JIT");
  if (setting == nullptr || std::string_view(setting) == "on") return true;
  if (std::string_view(setting) == "off") return false;
  throw std::invalid_argument("KESTREL_JIT is \"" + std::string(setting) + "\": on or off");
}

std::unique_ptr<Engine> make_armv7m_engine(Clock& clock, EngineHost& host, const std::vector<MemoryRegion>& regions,
                                           bool translate) {
  return std::make_unique<Armv7mEngine>(clock, host, regions, translate);
}

std::uint64_t translated_instructions(const Engine& engine) {
  const auto* own = dynamic_cast<const Armv7mEngine*>(&engine);
  return own ? own->translated_instructions() : 0;
}

}  // namespace kestrel::sim
