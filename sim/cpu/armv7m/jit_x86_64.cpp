// Translation of hot straight-line Thumb runs into x86-64 code.
//
// A block is what we translate of a decoded run (see armv7m_engine.cpp)
// from its start, whole IT blocks included, closed by the run's branch when
// we translate that. Guest registers and flags stay in the engine's members
// and are read and written in memory through rdi (the engine). Every
// instruction's cycle cost is worked out here, as the interpreter would
// charge it when entered with no load in the pipe: the fixed cycles,
// load/store pipelining, refills from static targets, flash line waits and
// literal loads from flash. Left for run time: flash wait states of loads
// whose address is not known, an IT block's instructions that run, the
// refill of BX, BLX and POP {pc}, the early termination of divides and long
// multiplies. A single load or store whose address is not plain memory
// calls the engine (JitLayout::device_load/device_store) with the counters
// where the interpreter has them at that instruction, and goes on, or
// leaves the block after it when the run must end there (or before it when
// it faulted or the engine would rather interpret it). The rest off the
// fast path (an unaligned access, LDM/STM/LDRD/STRD outside plain memory, a
// store into a page holding decoded code, a trapped divide by zero) leaves
// the block before that instruction with every counter exact, and the
// interpreter executes it. A flag-setting instruction writes only the flags
// something may read before they are set again; every way out of the block
// reads all of them. See sim/cpu/README.md.
#include "sim/cpu/armv7m/jit_x86_64.h"

#if defined(KESTREL_ARMV7M_JIT)

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <xbyak/xbyak.h>

#include "sim/cpu/address_map.h"

namespace kestrel::sim::armv7m {

namespace {

constexpr unsigned kMaxBlock = 64;          // instructions; keeps a block's code well inside the scratch buffer
constexpr std::size_t kScratchSize = 64 * 1024;
constexpr std::size_t kCacheSize = 16 * 1024 * 1024;
constexpr unsigned kPageBits = 8;           // the engine's granularity of decoded-code tracking

bool single_load(Op op) { return op >= Op::LdrI && op <= Op::LdrsbReg; }
bool single_store(Op op) { return op >= Op::StrI && op <= Op::StrbReg; }
// Bytes a single load or store moves.
unsigned access_size(Op op) {
  static constexpr unsigned kSize[] = {4, 2, 2, 1, 1, 4, 2, 1};  // Ldr, Ldrh, Ldrsh, Ldrb, Ldrsb, Str, Strh, Strb
  return kSize[(unsigned(op) - unsigned(Op::LdrI)) / 4];
}
bool in_flash(std::uint32_t a) {
  return a - address_map::kFlashBase < address_map::kFlashSize || a - address_map::kFlashAlias < address_map::kFlashSize;
}
bool sets_flags(const Insn& d, bool in_it) { return (d.flags & kSetFlags) || (!in_it && (d.flags & kSetFlagsOutsideIt)); }
bool literal(const Insn& d) { return d.rn == kZeroReg && (unsigned(d.op) - unsigned(Op::LdrI)) % 4 == kOffset; }

bool is_dp(Op op) { return op >= Op::AndI && op <= Op::CmnS; }
unsigned dp_index(Op op) { return (unsigned(op) - unsigned(Op::AndI)) / 3; }
unsigned dp_form(Op op) { return (unsigned(op) - unsigned(Op::AndI)) % 3; }  // 0 I, 1 R, 2 S
bool dp_writes(unsigned k) { return k != kTst && k != kTeq && k != kCmp && k != kCmn; }
bool dp_logical(unsigned k) { return k <= kTeq; }

bool readable(unsigned r) { return r <= kZeroReg; }
bool writable(unsigned r) { return r < 15; }

// Instructions a block holds before its end.
bool translatable(const Insn& d) {
  if (d.op != d.alt || (d.flags & kEndsRun)) return false;  // a break, or anything that ends a run
  Op op = d.op;
  if (is_dp(op)) {
    unsigned k = dp_index(op);
    if (dp_writes(k) && !writable(d.rd)) return false;
    return readable(d.rn) && readable(d.rm) && d.timing == kTimingPlain;
  }
  if (single_load(op) || single_store(op)) {
    unsigned mode = (unsigned(op) - unsigned(Op::LdrI)) % 4;
    if (!writable(d.rd) || !readable(d.rn) || !readable(d.rm)) return false;
    if ((mode == kPreIndexed || mode == kPostIndexed) && !writable(d.rn)) return false;
    return true;
  }
  switch (op) {
    case Op::Movt:
    case Op::Mul:
    case Op::Mla:
    case Op::Mls:
    case Op::Ubfx:
    case Op::Sbfx:
    case Op::Bfi:
    case Op::Uxtb:
    case Op::Uxth:
    case Op::Sxtb:
    case Op::Sxth:
    case Op::Rev:
    case Op::Rev16:
    case Op::Revsh:
    case Op::Rbit:
    case Op::Clz:
    case Op::Ssat:
    case Op::Usat:
    case Op::MovShiftReg:
      return writable(d.rd) && readable(d.rn) && readable(d.rm) && readable(d.ra) && d.timing == kTimingPlain;
    // Their cycles depend on the operands: worked out at run time.
    case Op::Udiv:
    case Op::Sdiv: return writable(d.rd) && readable(d.rn) && readable(d.rm);
    case Op::Umull:
    case Op::Smull:
    case Op::Umlal:
    case Op::Smlal: return writable(d.rd) && writable(d.ra) && readable(d.rn) && readable(d.rm);
    case Op::Nop: return d.timing == kTimingPlain;
    case Op::Ldm:
    case Op::Stm: return !(d.imm & 0x8000) && writable(d.rn) && d.timing == kTimingPlain;
    case Op::Ldrd:
    case Op::Strd:
      return writable(d.rd) && writable(d.ra) && readable(d.rn) && (d.shift_type == kOffset || writable(d.rn));
    default: return false;
  }
}

// The most cycles the cycle model adds to an instruction's static cost when it runs.
unsigned run_time_cycles(const Insn& d) {
  switch (d.op) {
    case Op::Udiv:
    case Op::Sdiv: return 11;  // divide_cycles() is 2-12, one of them counted statically
    case Op::Umull:
    case Op::Smull:
    case Op::Umlal:
    case Op::Smlal: return 2;  // one per wide operand
    default: return 0;
  }
}

// Flag liveness. Flags as a nibble, N Z C V from the top.
constexpr std::uint8_t kFlagN = 8, kFlagZ = 4, kFlagC = 2, kFlagV = 1, kAllFlags = 15;

// Instructions that may leave the block before themselves (to the
// interpreter, or to a fault it raises): every flag must be in memory then.
bool may_leave_before(Op op) {
  return single_load(op) || single_store(op) || op == Op::Ldm || op == Op::Stm || op == Op::Ldrd || op == Op::Strd ||
         op == Op::Udiv || op == Op::Sdiv;
}

// The flags an unconditional instruction reads and the ones it writes.
struct FlagUse {
  std::uint8_t reads = 0, writes = 0;
};
FlagUse flag_use(const Insn& d, bool in_it) {
  bool s = sets_flags(d, in_it);
  if (is_dp(d.op)) {
    unsigned k = dp_index(d.op), form = dp_form(d.op);
    FlagUse u;
    if (k == kAdc || k == kSbc) u.reads |= kFlagC;
    if (form == 2 && d.shift_type == kRrx) u.reads |= kFlagC;
    if (!s && dp_writes(k)) return u;
    if (!dp_logical(k))
      u.writes = kAllFlags;
    else
      u.writes = kFlagN | kFlagZ | (form == 2 || (form == 0 && (d.flags & kImmCarry)) ? kFlagC : 0);
    return u;
  }
  if (d.op == Op::Mul && s) return {0, kFlagN | kFlagZ};
  if (d.op == Op::MovShiftReg && s) return {kFlagC, kFlagN | kFlagZ | kFlagC};  // a zero amount keeps C
  return {};
}

// An indirect branch: BX, BLX, or a POP/LDM that loads the PC.
bool indirect_branch(const Insn& d) {
  if (d.op != d.alt) return false;
  if (d.op == Op::Bx || d.op == Op::Blx) return d.rm < 15;
  return d.op == Op::Ldm && (d.imm & 0x8000) && writable(d.rn);
}

// Branches that close a block.
bool closing_branch(const Insn& d) {
  if (d.op != d.alt) return false;
  switch (d.op) {
    case Op::B:
    case Op::Bl: return true;
    case Op::Cbz:
    case Op::Cbnz: return d.rn < 15;
    default: return indirect_branch(d);
  }
}

class Emitter : public Xbyak::CodeGenerator {
 public:
  Emitter(std::uint8_t* buffer, const JitLayout& layout, const JitTiming& timing, const JitSlots& slots)
      : Xbyak::CodeGenerator(kScratchSize, buffer), L_(layout), T_(timing), S_(slots) {
    setDefaultJmpNEAR(true);  // the ways out sit after the whole block
  }

  // Emits the block; fills in `block` but its code pointer.
  void block(const Insn* entries, std::uint32_t pc, unsigned run_length, JitBlock& block);

 private:
  // One way out of the block: at `pc`, after `retired` instructions of
  // `cycles` static cycles, the pipe left at `pipe`, ITSTATE at `itstate`;
  // `boundary`: where the interpreter's run ends (it looks at the stack
  // limit and ITSTATE there).
  struct Way {
    Xbyak::Label label;
    std::uint32_t pc;
    unsigned retired;
    std::uint32_t cycles;
    std::uint8_t pipe;
    std::uint8_t itstate;
    bool boundary;
    bool pipe_in_memory = false;  // the pipe is already where it belongs
    bool chain = false;           // a direct branch's: may go on into its target's block
  };
  // An instruction of the block.
  struct Item {
    const Insn* d;
    std::uint32_t pc;
    std::uint8_t itstate;  // ITSTATE before it: 0 outside IT blocks
    bool guarded;          // conditioned by its IT block
    bool boundary_after;   // the interpreter's run ends after it (an IT, the end of an IT block)
    bool pipe_in_memory = false;  // a guarded load: whether it ran leaves the pipe (kept in the engine)
    // A load or store right after such a load, not waiting on the register
    // it loads: one cycle less when that load ran.
    bool pipelined_when_ran = false;
    std::uint32_t cycles_before = 0;
    std::uint32_t dynamic_before = 0;  // the most cycles known only at run time before it
    std::uint8_t pipe_before = kJitNoPipe;
    unsigned extra = 0;  // cycles it takes beyond one when its IT block runs it
    std::uint8_t flags_out = kAllFlags;  // the flags it sets that something after it may read
    const Insn* fold_check = nullptr;  // an IT: the entry its folding depends on
  };

  Xbyak::Address reg(unsigned n) { return dword[rdi + L_.regs + 4 * n]; }
  Xbyak::Address flag(std::size_t offset) { return byte[rdi + offset]; }
  void load_reg(const Xbyak::Reg32& dst, unsigned n, std::uint32_t pc) {
    if (n == 15)
      mov(dst, pc + 4);  // what the PC reads as in Thumb code
    else if (n == kZeroReg)
      xor_(dst, dst);
    else
      mov(dst, reg(n));
  }
  void store_reg(unsigned n, const Xbyak::Reg32& src) {
    if (n == 13) and_(src, ~3u);  // SP's low bits read as zero
    mov(reg(n), src);
  }
  // The exit before instruction `i`, made on first use.
  Xbyak::Label& side_exit(unsigned i, bool run_over = false);
  // What instruction `i` adds after its own work when it ran: the cycles
  // its IT block or the pipe leave to run time, the pipe it leaves.
  void finish(unsigned i);

  // The cost of `d` at `pc` under the cycle model, the pipe moving on.
  unsigned cost(const Insn& d, std::uint32_t pc, std::uint8_t& pipe, bool branched, std::uint32_t target) const;
  // An IT's: folded onto the 16-bit instruction before it (`before`, the entry of the halfword before).
  // Sets `fold_check` when it depends on an entry that may be decoded later.
  unsigned it_cost(Item& it, unsigned index, const Insn* block_entries, std::uint32_t block_pc);

  void data_processing(const Insn& d, std::uint32_t pc, bool in_it);
  void shifted_operand(const Insn& d, bool want_carry);
  void other(const Insn& d, std::uint32_t pc, bool in_it);
  // eax = rm shifted by the low byte of ra (LSL, LSR, ASR, ROR by register);
  // with `want_carry`, r8b = the carry out. Clobbers ecx, edx.
  void shifted_by_register(const Insn& d, std::uint32_t pc, bool want_carry);
  // UMULL, SMULL, UMLAL, SMLAL with their early termination.
  void long_multiply(const Insn& d, std::uint32_t pc);
  // UDIV, SDIV at instruction `index`: a zero divisor with the trap on leaves the block.
  void divide(const Insn& d, std::uint32_t pc, unsigned index);
  // LDRD, STRD at instruction `index`.
  void dual(const Insn& d, std::uint32_t pc, unsigned index);
  // Adds 1 to the cycles when the value in `r` does not fit in 16 bits
  // (signed or unsigned). Clobbers `r`.
  void add_if_wide(const Xbyak::Reg32& r, bool is_signed);
  void memory(const Insn& d, std::uint32_t pc, unsigned index);
  // A load's end once the value is in eax: the flash's wait states, the
  // base's write-back, the register.
  void memory_tail(const Insn& d);
  // The way of instruction `index` through the engine's device access,
  // out of the hot path; its end jumps to `back` (before memory_tail).
  struct DeviceCall {
    Xbyak::Label label, back;
    unsigned index;
  };
  // `most`: the block's most cycles.
  void device_call(DeviceCall& dc, std::uint32_t most);
  // Leaves the segment entry's host pointer in r10 and the offset in r8;
  // jumps to `device` when the address is outside a plain segment, to `out`
  // for the rest (unaligned, into decoded code); the address is in esi.
  void fast_path(unsigned size, bool store, Xbyak::Label& out, Xbyak::Label& device);
  // Adds `waits` to the cycles when `address` lies in flash or its alias at
  // 0 (the flash test of the interpreter); otherwise jumps to `done`.
  // Clobbers ecx.
  void add_flash_waits(const Xbyak::Reg32& address, unsigned waits, Xbyak::Label& done) {
    Xbyak::Label flash;
    lea(ecx, ptr[address.cvt64() - static_cast<int>(address_map::kFlashBase)]);
    cmp(ecx, address_map::kFlashSize);
    jb(flash);
    cmp(address, address_map::kFlashAlias + address_map::kFlashSize);
    jae(done);
    L(flash);
    add(qword[rdi + L_.cycles], waits);
  }
  void condition_in_al(unsigned cond);
  // Jumps to `to` when condition `cond` holds (`holds`) or fails (!`holds`).
  void jump_when(unsigned cond, bool holds, Xbyak::Label& to) {
    condition_in_al(cond);
    test(al, al);
    if (holds != bool(cond & 1))  // an odd condition is the inverse of the one in al
      jnz(to);
    else
      jz(to);
  }
  // After a direct branch to `target`: jumps into its block when there is
  // one and the interpreter's checks between runs (budget, deadline, stack
  // limit) let it; else falls through.
  void chain_to(std::uint32_t target);
  // The same for the slot r9 points to (rax is kept).
  void chain_through_slot();
  // LDM/STM (without the PC) at instruction `index`: a base and its register list.
  void multiple(const Insn& d, std::uint32_t pc, unsigned index);
  // Its parts: the address in esi and the checks (r10 + r8 the host
  // address), then the registers but the PC, and the write-back.
  void multiple_address(const Insn& d, std::uint32_t pc, unsigned index);
  void multiple_transfer(const Insn& d, std::uint32_t pc);
  // The block's last instruction, BX or a load of the PC (at `pc`, instruction
  // `index`): retires with `cycles` static cycles and the refill to the target
  // it finds, and leaves the block there.
  void indirect(const Insn& d, std::uint32_t pc, unsigned index, std::uint32_t cycles);

  // Works out each instruction's flags_out, backwards from the block's end.
  void flag_liveness(unsigned count);

  const JitLayout& L_;
  const JitTiming& T_;
  const JitSlots& S_;
  std::vector<std::unique_ptr<Way>> ways_;
  std::vector<Way*> side_exits_;
  std::vector<Item> items_;
  std::vector<std::unique_ptr<DeviceCall>> device_calls_;
  bool run_over_at_end_ = false;  // the body ends where the interpreter's run does
  std::uint8_t want_ = kAllFlags;  // the flags_out of the instruction being emitted
};

Xbyak::Label& Emitter::side_exit(unsigned i, bool run_over) {
  if (side_exits_[i] == nullptr) {
    auto way = std::make_unique<Way>();
    const Item& at = items_[i];
    way->pc = at.pc;
    way->retired = i;
    way->cycles = at.cycles_before;
    way->pipe = at.pipe_before;
    way->itstate = at.itstate;
    way->boundary = run_over || (i > 0 && items_[i - 1].boundary_after) || (i + 1 == items_.size() && run_over_at_end_);
    way->pipe_in_memory = i > 0 && items_[i - 1].pipe_in_memory;
    side_exits_[i] = way.get();
    ways_.push_back(std::move(way));
  }
  return side_exits_[i]->label;
}

unsigned Emitter::cost(const Insn& d, std::uint32_t pc, std::uint8_t& pipe, bool branched, std::uint32_t target) const {
  if (!T_.cycle_model) return 1;
  // A divide counts one cycle here and the rest when it runs (divide()).
  unsigned c = d.op == Op::Udiv || d.op == Op::Sdiv ? 1 : d.cycles;
  unsigned ws = T_.flash_wait_states;
  if (single_load(d.op) || single_store(d.op)) {
    bool store = single_store(d.op);
    bool register_offset = (unsigned(d.op) - unsigned(Op::LdrI)) % 4 == kRegister;
    bool depends = pipe == d.rn || (register_offset && pipe == d.rm) || (store && pipe == d.rd);
    c = pipe != kJitNoPipe && !depends ? 1 : 2;
    pipe = store ? kJitNoPipe : d.rd;
    if (!store && d.rn == kZeroReg && (unsigned(d.op) - unsigned(Op::LdrI)) % 4 == kOffset && ws != 0 && in_flash(d.imm))
      c += ws;  // a literal from flash
  } else {
    pipe = kJitNoPipe;
  }
  if (branched) {
    bool buffered = T_.prefetch && (target >> 3) - (pc >> 3) <= 1;
    c += 2 + (in_flash(target) && !buffered ? ws : 0);
  }
  bool line_waits = !T_.prefetch && ws != 0;
  if (line_waits && in_flash(pc) && (((pc + d.size - 1) ^ (pc - 1)) & ~7u)) c += ws;
  return c;
}

unsigned Emitter::it_cost(Item& it, unsigned index, const Insn* block_entries, std::uint32_t block_pc) {
  const Insn& d = *it.d;
  if (!T_.cycle_model) return 1;
  bool line_waits = !T_.prefetch && T_.flash_wait_states != 0;
  unsigned c = line_waits && in_flash(it.pc) && (((it.pc + d.size - 1) ^ (it.pc - 1)) & ~7u) ? T_.flash_wait_states : 0;
  // Folded onto the 16-bit instruction before it, as the interpreter finds
  // the entry of the halfword before: known here when that is the block's
  // previous instruction, else looked at when the IT runs.
  if ((it.pc & 0xFF) == 0) return c + d.cycles;
  if (index > 0 && items_[index - 1].d->size == 2) return c;
  it.fold_check = block_entries + (it.pc - block_pc) / 2 - 1;  // not before the region: pages start regions
  return c;
}

void Emitter::block(const Insn* entries, std::uint32_t pc, unsigned run_length, JitBlock& out) {
  // Which instructions: translatable ones from the start of the run, whole
  // IT blocks among them, and the run's branch when it closes the block.
  const Insn* d = entries;
  std::uint32_t at = pc;
  unsigned left = run_length;  // instructions left in the interpreter's run
  const Insn* branch = nullptr;
  unsigned branch_cond = 14;
  bool branch_guarded = false;
  std::uint8_t branch_itstate = 0;  // ITSTATE before a branch its IT block guards
  while (items_.size() < kMaxBlock && left != 0) {
    if (d->op == Op::It && d->alt == Op::It) {
      // The IT block whole or not at all, its instructions in one run. A
      // guarded load leaves the pipe in the engine for the instruction after
      // it (see finish()).
      unsigned count = 4 - unsigned(__builtin_ctz(d->imm & 0xF));
      const Insn* g = d + 1;
      if (g->op == Op::Undecoded || g->run < count) break;
      bool ok = true;
      const Insn* e = g;
      for (unsigned j = 0; j < count && ok; ++j) {
        bool last = j + 1 == count;
        ok = e->op != Op::Undecoded && !(e->flags & kOwnCondition) &&
             ((translatable(*e) && e->op != Op::Ldm && e->op != Op::Ldrd) ||
              (last && ((e->op == Op::B && e->alt == Op::B && e->cond == 14) || (e->op == Op::Bl && e->alt == Op::Bl) ||
                       indirect_branch(*e))));
        e += e->size >> 1;
      }
      if (!ok) break;
      items_.push_back({d, at, 0, false, true});
      std::uint8_t itstate = static_cast<std::uint8_t>(d->imm);
      at += 2;
      d = g;
      for (unsigned j = 0; j < count; ++j) {
        if (d->op == Op::B || d->op == Op::Bl || indirect_branch(*d)) {
          branch = d;
          branch_cond = itstate >> 4;
          branch_itstate = itstate;
          branch_guarded = true;
          break;
        }
        items_.push_back({d, at, itstate, true, j + 1 == count});
        itstate = (itstate & 7) == 0 ? 0 : static_cast<std::uint8_t>((itstate & 0xE0) | ((itstate << 1) & 0x1F));
        at += d->size;
        d += d->size >> 1;
      }
      if (branch) break;
      left = g->run - count;
      continue;
    }
    if (!translatable(*d)) {
      if (left == 1 && closing_branch(*d)) {
        branch = d;
        branch_cond = d->op == Op::B ? d->cond : 14;
      }
      break;
    }
    items_.push_back({d, at, 0, false, false});
    at += d->size;
    d += d->size >> 1;
    --left;
  }
  unsigned count = static_cast<unsigned>(items_.size());
  items_.push_back({nullptr, at, branch_itstate, false, false});  // where the body ends
  run_over_at_end_ = branch == nullptr && left == 0;
  side_exits_.assign(count + 1, nullptr);

  // Static costs before each instruction; an instruction an IT block
  // guards counts as skipped (one cycle) and adds the rest when it runs.
  std::uint8_t pipe = kJitNoPipe;
  std::uint32_t cycles = 0, dynamic = 0;
  for (unsigned i = 0; i < count; ++i) {
    Item& it = items_[i];
    it.cycles_before = cycles;
    it.dynamic_before = dynamic;
    it.pipe_before = pipe;
    const Insn& e = *it.d;
    if (i > 0 && items_[i - 1].pipe_in_memory && (single_load(e.op) || single_store(e.op))) {
      std::uint8_t loaded = items_[i - 1].d->rd;
      bool register_offset = (unsigned(e.op) - unsigned(Op::LdrI)) % 4 == kRegister;
      it.pipelined_when_ran =
          loaded != e.rn && !(register_offset && loaded == e.rm) && !(single_store(e.op) && loaded == e.rd);
    }
    unsigned c;
    if (e.op == Op::It) {
      pipe = kJitNoPipe;
      c = it_cost(it, i, entries, pc);
      if (it.fold_check) dynamic += e.cycles;
    } else {
      c = cost(e, it.pc, pipe, false, 0);
    }
    if (it.guarded && T_.cycle_model) {
      it.extra = c - 1;
      dynamic += c - 1;
      c = 1;
      if (single_load(e.op)) {
        it.pipe_in_memory = true;
        pipe = kJitNoPipe;  // what the instruction after it assumes; it does not depend on it
      }
    }
    cycles += c;
    if (T_.cycle_model && single_load(e.op) && T_.flash_wait_states != 0 && !literal(e)) dynamic += T_.flash_wait_states;
    if (T_.cycle_model) dynamic += run_time_cycles(e);
  }
  items_[count].cycles_before = cycles;
  items_[count].pipe_before = pipe;
  flag_liveness(count);

  for (unsigned i = 0; i < count; ++i) {
    const Item& it = items_[i];
    const Insn& e = *it.d;
    Xbyak::Label skip, done;
    bool conditional = it.guarded && (it.itstate >> 5) != 7;
    if (conditional) jump_when(it.itstate >> 4, false, skip);
    want_ = it.flags_out;
    if (e.op == Op::It) {
      // Its effect is in the conditions of the instructions it guards.
      if (it.fold_check) {
        Xbyak::Label folded, not_folded;
        mov(rax, reinterpret_cast<std::uintptr_t>(it.fold_check));
        cmp(byte[rax + offsetof(Insn, op)], static_cast<std::uint8_t>(Op::Undecoded));
        je(not_folded);
        cmp(byte[rax + offsetof(Insn, size)], 2);
        jne(not_folded);
        test(byte[rax + offsetof(Insn, flags)], kEndsRun);
        jz(folded);
        L(not_folded);
        add(qword[rdi + L_.cycles], e.cycles);
        L(folded);
      }
    }
    else if (is_dp(e.op))
      data_processing(e, it.pc, it.guarded);
    else if (single_load(e.op) || single_store(e.op))
      memory(e, it.pc, i);
    else if (e.op == Op::Ldm || e.op == Op::Stm)
      multiple(e, it.pc, i);
    else if (e.op == Op::Ldrd || e.op == Op::Strd)
      dual(e, it.pc, i);
    else if (e.op == Op::Udiv || e.op == Op::Sdiv)
      divide(e, it.pc, i);
    else
      other(e, it.pc, it.guarded);
    finish(i);
    if (it.pipe_in_memory && conditional) {
      jmp(done);
      L(skip);
      mov(byte[rdi + L_.pipe], kJitNoPipe);  // skipped
    } else {
      L(skip);
    }
    L(done);
    if (it.boundary_after) {
      // The interpreter looks at the stack limit here, between runs.
      Xbyak::Label fine;
      mov(eax, dword[rdi + L_.stack_limit]);
      test(eax, eax);
      jz(fine);
      cmp(reg(13), eax);
      jb(side_exit(i + 1));
      L(fine);
    }
  }

  out.first_is_memory =
      T_.cycle_model && count > 0 && (single_load(items_[0].d->op) || single_store(items_[0].d->op));
  if (branch == nullptr) {
    out.length = count;
    out.end = at;
    out.most_cycles = cycles + dynamic;
    if (count > 0) {
      jmp(side_exit(count, left == 0));
      // Where the interpreter's run ends without a branch (after an IT
      // block, or at a page's end) it goes on into the next run; so do we,
      // when no load's register may be in the pipe (the next block is
      // entered as after a branch).
      bool pipe_empty = pipe == kJitNoPipe && !items_[count - 1].pipe_in_memory;
      if (left == 0 && pipe_empty) side_exits_[count]->chain = at - S_.base < S_.size;
    }
  } else {
    std::uint32_t bpc = at, fall = at + branch->size, target = branch->imm;
    std::uint8_t p = pipe;
    // A branch to the instruction after it refills nothing.
    unsigned taken = cost(*branch, bpc, p, target != fall, target);
    p = pipe;
    // One skipped by its IT block takes one cycle, as every skipped one.
    unsigned not_taken = branch_guarded && T_.cycle_model ? 1 : cost(*branch, bpc, p, false, fall);
    out.length = count + 1;
    out.end = fall;
    out.most_cycles = cycles + dynamic + std::max(taken, not_taken);
    if (indirect_branch(*branch)) {
      p = pipe;
      unsigned base = cost(*branch, bpc, p, false, 0);
      out.most_cycles = cycles + dynamic + std::max(base + (T_.cycle_model ? 2 + T_.flash_wait_states : 0), not_taken);
    }
    auto way = [&](std::uint32_t next, unsigned c) -> Way& {
      Way& w = *ways_.emplace_back(std::make_unique<Way>());
      w.pc = next;
      w.retired = count + 1;
      w.cycles = cycles + c;
      w.pipe = kJitNoPipe;
      w.itstate = 0;
      w.boundary = true;
      w.chain = next - S_.base < S_.size;
      return w;
    };
    if (indirect_branch(*branch)) {
      if ((branch_cond >> 1) != 7) {
        jump_when(branch_cond, false, way(fall, not_taken).label);
      }
      p = pipe;
      indirect(*branch, bpc, count, cycles + cost(*branch, bpc, p, false, 0));
    } else if (branch->op == Op::Cbz || branch->op == Op::Cbnz) {
      Way& go = way(target, taken);
      cmp(reg(branch->rn), 0);
      if (branch->op == Op::Cbz)
        je(go.label);
      else
        jne(go.label);
      jmp(way(fall, not_taken).label);
    } else {
      Way& go = way(target, taken);
      if ((branch_cond >> 1) == 7) {
        if (branch->op == Op::Bl) mov(reg(14), fall | 1);
        jmp(go.label);
      } else if (branch->op == Op::Bl) {
        // A BL its IT block guards links only when it is taken.
        jump_when(branch_cond, false, way(fall, not_taken).label);
        mov(reg(14), fall | 1);
        jmp(go.label);
      } else {
        jump_when(branch_cond, true, go.label);
        jmp(way(fall, not_taken).label);
      }
    }
  }

  // The cold parts, after every way out of the body.
  for (const std::unique_ptr<DeviceCall>& dc : device_calls_) device_call(*dc, out.most_cycles);

  for (const std::unique_ptr<Way>& w : ways_) {
    L(w->label);
    if (w->cycles != 0) add(qword[rdi + L_.cycles], w->cycles);
    if (w->retired != 0) {
      add(qword[rdi + L_.retired], w->retired);
      sub(qword[rdi + L_.budget], w->retired);
      // Under one cycle per instruction the interpreter leaves the pipe alone.
      if (T_.cycle_model && !w->pipe_in_memory) mov(byte[rdi + L_.pipe], w->pipe);
    }
    if (w->itstate != 0) mov(byte[rdi + L_.itstate], w->itstate);
    if (w->chain) chain_to(w->pc);
    mov(rax, std::uint64_t(w->pc) | std::uint64_t(w->retired) << 32 | (w->boundary ? kJitRunOver : 0));
    ret();
  }
}

void Emitter::flag_liveness(unsigned count) {
  // Every way out of the block (its end, its branch, a side exit before an
  // instruction or after an IT block) reads all flags, and so does an
  // instruction an IT block guards (its condition); what else reads one is
  // in flag_use().
  std::uint8_t live = kAllFlags;
  for (unsigned i = count; i-- > 0;) {
    Item& it = items_[i];
    if (it.boundary_after) live = kAllFlags;
    it.flags_out = live;
    if (it.guarded || may_leave_before(it.d->op)) {
      live = kAllFlags;
      continue;
    }
    FlagUse use = flag_use(*it.d, false);
    live = static_cast<std::uint8_t>((live & ~use.writes) | use.reads);
  }
}

void Emitter::chain_to(std::uint32_t target) {
  const auto* slot = static_cast<const std::uint8_t*>(S_.slots) + std::size_t((target - S_.base) >> 1) * S_.slot_size;
  mov(r9, reinterpret_cast<std::uintptr_t>(slot));
  chain_through_slot();
}

void Emitter::chain_through_slot() {
  Xbyak::Label no, go;
  mov(r9, qword[r9]);
  test(r9, r9);
  jz(no);
  mov(ecx, dword[r9 + offsetof(JitBlock, length)]);
  cmp(qword[rdi + L_.budget], rcx);
  jb(no);
  mov(ecx, dword[r9 + offsetof(JitBlock, most_cycles)]);
  add(rcx, qword[rdi + L_.cycles]);
  cmp(rcx, qword[rdi + L_.cycle_limit]);
  ja(no);
  mov(ecx, dword[rdi + L_.stack_limit]);
  test(ecx, ecx);
  jz(go);
  cmp(reg(13), ecx);
  jb(no);
  L(go);
  // The pipe is empty after a branch: a block starting with a load fits.
  jmp(qword[r9 + offsetof(JitBlock, code)]);
  L(no);
}

// al = 1 when `cond` (without its lowest bit, which inverts) holds.
void Emitter::condition_in_al(unsigned cond) {
  switch (cond >> 1) {
    case 0: mov(al, flag(L_.z)); break;
    case 1: mov(al, flag(L_.c)); break;
    case 2: mov(al, flag(L_.n)); break;
    case 3: mov(al, flag(L_.v)); break;
    case 4:  // C and not Z
      mov(al, flag(L_.z));
      xor_(al, 1);
      and_(al, flag(L_.c));
      break;
    case 5:  // N == V
      mov(al, flag(L_.n));
      xor_(al, flag(L_.v));
      xor_(al, 1);
      break;
    default:  // N == V and not Z
      mov(al, flag(L_.n));
      xor_(al, flag(L_.v));
      or_(al, flag(L_.z));
      xor_(al, 1);
      break;
  }
}

// ecx = rm shifted by a constant; with `want_carry`, r8b = the shifter's carry out.
void Emitter::shifted_operand(const Insn& d, bool want_carry) {
  unsigned n = d.shift_n;
  switch (d.shift_type) {
    case kLsl:
      shl(ecx, n);
      if (want_carry) setc(r8b);
      break;
    case kLsr:
    case kAsr:
      if (n < 32) {
        if (d.shift_type == kLsr)
          shr(ecx, n);
        else
          sar(ecx, n);
        if (want_carry) setc(r8b);
      } else {
        if (want_carry) {
          bt(ecx, 31);
          setc(r8b);
        }
        if (d.shift_type == kLsr)
          xor_(ecx, ecx);
        else
          sar(ecx, 31);
      }
      break;
    case kRor:
      ror(ecx, n);
      if (want_carry) setc(r8b);
      break;
    default:  // RRX: C in at the top, bit 0 out
      mov(dl, flag(L_.c));
      add(dl, 0xFF);
      rcr(ecx, 1);
      if (want_carry) setc(r8b);
      break;
  }
}

void Emitter::data_processing(const Insn& d, std::uint32_t pc, bool in_it) {
  unsigned k = dp_index(d.op), form = dp_form(d.op);
  bool s = sets_flags(d, in_it) || !dp_writes(k);
  if (s && (flag_use(d, in_it).writes & want_) == 0) {
    if (!dp_writes(k)) return;  // a comparison nothing reads
    s = false;
  }
  // b in ecx, or an immediate folded into the operation (but RSB's); a in eax.
  bool imm = form == 0 && k != kRsb;
  const std::uint32_t b = d.imm;
  if (form == 0 && !imm)
    mov(ecx, b);
  else if (form != 0)
    load_reg(ecx, d.rm, pc);
  if (form == 2) shifted_operand(d, s && dp_logical(k) && (want_ & kFlagC));
  if (k != kMov && k != kMvn) load_reg(eax, d.rn, pc);
  if (!imm && (k == kBic || k == kOrn)) not_(ecx);
  switch (k) {
    case kAnd:
    case kTst:
    case kBic:
      if (imm)
        and_(eax, k == kBic ? ~b : b);
      else
        and_(eax, ecx);
      break;
    case kOrr:
    case kOrn:
      if (imm)
        or_(eax, k == kOrn ? ~b : b);
      else
        or_(eax, ecx);
      break;
    case kEor:
    case kTeq:
      if (imm)
        xor_(eax, b);
      else
        xor_(eax, ecx);
      break;
    case kMov:
    case kMvn:
      if (imm)
        mov(eax, k == kMvn ? ~b : b);
      else
        mov(eax, ecx);
      if (!imm && k == kMvn) not_(eax);
      if (s && (want_ & (kFlagN | kFlagZ))) test(eax, eax);
      break;
    case kAdd:
    case kCmn:
      if (imm)
        add(eax, b);
      else
        add(eax, ecx);
      break;
    case kAdc:
      mov(dl, flag(L_.c));
      add(dl, 0xFF);  // CF = C
      if (imm)
        adc(eax, b);
      else
        adc(eax, ecx);
      break;
    case kSub:
    case kCmp:
      if (imm)
        sub(eax, b);
      else
        sub(eax, ecx);
      break;
    case kSbc:
      cmp(flag(L_.c), 1);  // CF = not C: the borrow
      if (imm)
        sbb(eax, b);
      else
        sbb(eax, ecx);
      break;
    default:  // RSB
      sub(ecx, eax);
      mov(eax, ecx);
      break;
  }
  if (s) {
    if (want_ & kFlagN) sets(flag(L_.n));
    if (want_ & kFlagZ) setz(flag(L_.z));
    if (dp_logical(k)) {
      if (want_ & kFlagC) {
        if (form == 2)
          mov(flag(L_.c), r8b);
        else if (form == 0 && (d.flags & kImmCarry))
          mov(flag(L_.c), std::uint8_t(d.imm >> 31));
      }
    } else {
      // ARM's C after a subtraction is NOT borrow.
      bool subtraction = k == kSub || k == kCmp || k == kSbc || k == kRsb;
      if ((want_ & kFlagC) && subtraction) setnc(flag(L_.c));
      if ((want_ & kFlagC) && !subtraction) setc(flag(L_.c));
      if (want_ & kFlagV) seto(flag(L_.v));
    }
  }
  if (dp_writes(k)) store_reg(d.rd, eax);
}

void Emitter::other(const Insn& d, std::uint32_t pc, bool in_it) {
  auto low_mask = [](unsigned width) { return width >= 32 ? ~0u : (1u << width) - 1; };
  switch (d.op) {
    case Op::Movt: mov(word[rdi + L_.regs + 4 * d.rd + 2], std::uint16_t(d.imm)); return;
    case Op::Mul:
      load_reg(eax, d.rn, pc);
      load_reg(ecx, d.rm, pc);
      imul(eax, ecx);
      if (sets_flags(d, in_it) && (want_ & (kFlagN | kFlagZ))) {
        test(eax, eax);
        if (want_ & kFlagN) sets(flag(L_.n));
        if (want_ & kFlagZ) setz(flag(L_.z));
      }
      break;
    case Op::Mla:
    case Op::Mls:
      load_reg(ecx, d.rn, pc);
      load_reg(edx, d.rm, pc);
      imul(ecx, edx);
      load_reg(eax, d.ra, pc);
      if (d.op == Op::Mla)
        add(eax, ecx);
      else
        sub(eax, ecx);
      break;
    case Op::Ubfx:
      load_reg(eax, d.rn, pc);
      if (d.shift_n) shr(eax, d.shift_n);
      if (d.cond + 1u < 32) and_(eax, low_mask(d.cond + 1u));
      break;
    case Op::Sbfx: {
      unsigned width = d.cond + 1u;
      load_reg(eax, d.rn, pc);
      if (32 - d.shift_n - width) shl(eax, 32 - d.shift_n - width);
      if (32 - width) sar(eax, 32 - width);
      break;
    }
    case Op::Bfi: {
      std::uint32_t mask = low_mask(d.cond + 1u) << d.shift_n;
      load_reg(ecx, d.rn, pc);
      if (d.shift_n) shl(ecx, d.shift_n);
      and_(ecx, mask);
      load_reg(eax, d.rd, pc);
      and_(eax, ~mask);
      or_(eax, ecx);
      break;
    }
    case Op::Uxtb:
    case Op::Uxth:
    case Op::Sxtb:
    case Op::Sxth:
      load_reg(eax, d.rm, pc);
      if (d.shift_n & 31) ror(eax, d.shift_n & 31);
      if (d.op == Op::Uxtb) movzx(eax, al);
      if (d.op == Op::Uxth) movzx(eax, ax);
      if (d.op == Op::Sxtb) movsx(eax, al);
      if (d.op == Op::Sxth) movsx(eax, ax);
      break;
    case Op::Rev:
      load_reg(eax, d.rm, pc);
      bswap(eax);
      break;
    case Op::Rev16:
      load_reg(eax, d.rm, pc);
      mov(ecx, eax);
      shl(eax, 8);
      and_(eax, 0xFF00FF00);
      shr(ecx, 8);
      and_(ecx, 0x00FF00FF);
      or_(eax, ecx);
      break;
    case Op::Revsh:
      load_reg(eax, d.rm, pc);
      rol(ax, 8);
      movsx(eax, ax);
      break;
    case Op::Rbit: {
      // The bytes reversed, then the nibbles, bit pairs and bits within each byte.
      load_reg(eax, d.rm, pc);
      bswap(eax);
      static constexpr std::pair<int, std::uint32_t> kSwaps[] = {{4, 0x0F0F0F0F}, {2, 0x33333333}, {1, 0x55555555}};
      for (auto [shift, mask] : kSwaps) {
        mov(ecx, eax);
        shr(ecx, shift);
        and_(ecx, mask);
        and_(eax, mask);
        shl(eax, shift);
        or_(eax, ecx);
      }
      break;
    }
    case Op::Clz:
      load_reg(ecx, d.rm, pc);
      mov(edx, 63);  // 63 ^ 31 = 32 for a zero
      bsr(eax, ecx);
      cmovz(eax, edx);
      xor_(eax, 31);
      break;
    case Op::Ssat:
    case Op::Usat: {
      load_reg(eax, d.rn, pc);
      if (d.shift_n) {
        if (d.shift_type == kAsr)
          sar(eax, d.shift_n);
        else
          shl(eax, d.shift_n);
      }
      std::int64_t hi, lo;
      if (d.op == Op::Ssat) {
        hi = (std::int64_t(1) << (d.cond - 1)) - 1;
        lo = -hi - 1;
      } else {
        hi = (std::int64_t(1) << d.cond) - 1;
        lo = 0;
      }
      Xbyak::Label not_above, done;
      cmp(eax, static_cast<std::uint32_t>(hi));
      jle(not_above);
      mov(eax, static_cast<std::uint32_t>(hi));
      mov(flag(L_.q), 1);
      jmp(done);
      L(not_above);
      cmp(eax, static_cast<std::uint32_t>(lo));
      jge(done);
      mov(eax, static_cast<std::uint32_t>(lo));
      mov(flag(L_.q), 1);
      L(done);
      break;
    }
    case Op::MovShiftReg: {
      bool s = sets_flags(d, in_it);
      shifted_by_register(d, pc, s && (want_ & kFlagC));
      if (s && (want_ & (kFlagN | kFlagZ))) {
        test(eax, eax);
        if (want_ & kFlagN) sets(flag(L_.n));
        if (want_ & kFlagZ) setz(flag(L_.z));
      }
      if (s && (want_ & kFlagC)) mov(flag(L_.c), r8b);
      break;
    }
    case Op::Umull:
    case Op::Smull:
    case Op::Umlal:
    case Op::Smlal: long_multiply(d, pc); return;
    default:  // NOP
      return;
  }
  store_reg(d.rd, eax);
}

void Emitter::shifted_by_register(const Insn& d, std::uint32_t pc, bool want_carry) {
  Xbyak::Label done;
  load_reg(eax, d.rm, pc);
  load_reg(ecx, d.ra, pc);
  movzx(ecx, cl);
  if (want_carry) {
    mov(r8b, flag(L_.c));  // a zero amount leaves C
    test(ecx, ecx);
    jz(done);
  }
  if (d.shift_type == kRor) {
    ror(eax, cl);  // the host's count is mod 32 too
    if (want_carry) {
      bt(eax, 31);
      setc(r8b);
    }
  } else {
    // Shifted in 64 bits, where every amount above 32 gives what 33 gives
    // (zero, or the sign, and its carry).
    mov(edx, 33);
    cmp(ecx, edx);
    cmova(ecx, edx);
    if (d.shift_type == kLsl) {
      shl(rax, cl);
      if (want_carry) {
        bt(rax, 32);
        setc(r8b);
      }
    } else {
      // One bit more at the bottom, shifted out last: the carry.
      if (d.shift_type == kAsr) movsxd(rax, eax);
      add(rax, rax);
      if (d.shift_type == kLsr) {
        shr(rax, cl);
        shr(rax, 1);
      } else {
        sar(rax, cl);
        sar(rax, 1);
      }
      if (want_carry) setc(r8b);
    }
  }
  L(done);
}

void Emitter::add_if_wide(const Xbyak::Reg32& r, bool is_signed) {
  Xbyak::Label narrow;
  if (is_signed) add(r, 0x8000);
  cmp(r, 0xFFFF);
  jbe(narrow);
  add(qword[rdi + L_.cycles], 1);
  L(narrow);
}

void Emitter::long_multiply(const Insn& d, std::uint32_t pc) {
  bool is_signed = d.op == Op::Smull || d.op == Op::Smlal;
  bool accumulate = d.op == Op::Umlal || d.op == Op::Smlal;
  load_reg(eax, d.rn, pc);
  load_reg(ecx, d.rm, pc);
  if (T_.cycle_model) {
    // Early termination: one cycle more per operand wider than 16 bits.
    mov(edx, eax);
    add_if_wide(edx, is_signed);
    mov(edx, ecx);
    add_if_wide(edx, is_signed);
  }
  if (is_signed) {
    movsxd(rax, eax);
    movsxd(rcx, ecx);
  }
  imul(rax, rcx);  // the low 64 bits are the product, signed or not
  if (accumulate) {
    load_reg(edx, d.ra, pc);
    shl(rdx, 32);
    load_reg(r8d, d.rd, pc);
    or_(rdx, r8);
    add(rax, rdx);
  }
  store_reg(d.rd, eax);
  shr(rax, 32);
  store_reg(d.ra, eax);
}

void Emitter::divide(const Insn& d, std::uint32_t pc, unsigned index) {
  bool is_signed = d.op == Op::Sdiv;
  Xbyak::Label nonzero, done;
  load_reg(eax, d.rn, pc);
  load_reg(ecx, d.rm, pc);
  test(ecx, ecx);
  jnz(nonzero);
  // By zero: the interpreter raises the fault when it is trapped; else 0, in 2 cycles.
  cmp(byte[rdi + L_.divide_trap], 0);
  jne(side_exit(index));
  if (T_.cycle_model) add(qword[rdi + L_.cycles], 1);
  xor_(eax, eax);
  jmp(done);
  L(nonzero);
  if (T_.cycle_model) {
    // Early termination as divide_cycles() in the interpreter: 2 when the
    // quotient is 0, else 4 + (bits of |a| - bits of |b|) / 4, one more for
    // SDIV with a negative operand; less the one counted statically.
    Xbyak::Label early;
    mov(r8d, eax);
    mov(r9d, ecx);
    if (is_signed) {
      mov(r11d, eax);
      or_(r11d, ecx);
      shr(r11d, 31);
      for (const Xbyak::Reg32& x : {r8d, r9d}) {
        mov(edx, x);
        neg(edx);
        cmovs(edx, x);  // |x|; 0x80000000 stays as it is
        mov(x, edx);
      }
    }
    mov(edx, 1);
    cmp(r8d, r9d);
    jb(early);
    bsr(r8d, r8d);
    bsr(r9d, r9d);
    sub(r8d, r9d);
    shr(r8d, 2);
    lea(edx, ptr[r8 + 3]);
    if (is_signed) add(edx, r11d);
    L(early);
    add(qword[rdi + L_.cycles], rdx);
  }
  if (is_signed) {
    // x / -1 is -x, wrapping for 0x80000000, where the host's IDIV faults.
    Xbyak::Label plain;
    cmp(ecx, -1);
    jne(plain);
    neg(eax);
    jmp(done);
    L(plain);
    cdq();
    idiv(ecx);
  } else {
    xor_(edx, edx);
    div(ecx);
  }
  L(done);
  store_reg(d.rd, eax);
}

void Emitter::dual(const Insn& d, std::uint32_t pc, unsigned index) {
  bool store = d.op == Op::Strd;
  // esi: the address (a literal's is absolute).
  if (d.rn == kZeroReg) {
    mov(esi, d.imm);
  } else {
    load_reg(esi, d.rn, pc);
    if (d.shift_type != kPostIndexed && d.imm != 0) add(esi, d.imm);
  }
  // Word-aligned or the interpreter faults; both words in one segment.
  Xbyak::Label& out = side_exit(index);
  fast_path(8, store, out, out);
  if (store) {
    load_reg(eax, d.rd, pc);
    load_reg(ecx, d.ra, pc);
    mov(dword[r10 + r8], eax);
    mov(dword[r10 + r8 + 4], ecx);
  } else {
    // Unlike single loads, no flash wait states: the interpreter charges LDRD's fixed 3.
    mov(eax, dword[r10 + r8]);
    mov(ecx, dword[r10 + r8 + 4]);
    store_reg(d.rd, eax);
    store_reg(d.ra, ecx);
  }
  if (d.shift_type == kPreIndexed) store_reg(d.rn, esi);
  if (d.shift_type == kPostIndexed) {
    lea(ecx, ptr[rsi + static_cast<int>(d.imm)]);
    store_reg(d.rn, ecx);
  }
}

void Emitter::fast_path(unsigned size, bool store, Xbyak::Label& out, Xbyak::Label& device) {
  // Unaligned accesses (allowed or trapped) take the interpreter's path;
  // `size` above 4 is an LDM/STM's words, which must be word-aligned.
  if (size > 1) {
    test(esi, std::min(size, 4u) - 1);
    jnz(out, T_NEAR);
  }
  // The segment entry of address >> 24 (data watches empty theirs, so they
  // keep reaching the interpreter's slow path).
  mov(ecx, esi);
  shr(ecx, 24);
  imul(ecx, ecx, static_cast<int>(L_.segment_size));
  lea(rdx, ptr[rdi + rcx + L_.segments]);
  mov(r8d, esi);
  sub(r8d, dword[rdx + L_.seg_base]);
  lea(r9, ptr[r8 + size]);
  mov(eax, dword[rdx + (store ? L_.seg_write_size : L_.seg_size)]);
  cmp(r9, rax);
  ja(device, T_NEAR);
  mov(r10, qword[rdx + L_.seg_bytes]);
  if (store) {
    // A store into a page holding decoded code: the interpreter forgets it.
    Xbyak::Label plain;
    mov(r11, qword[rdx + L_.seg_code_pages]);
    test(r11, r11);
    jz(plain);
    mov(ecx, r8d);
    shr(ecx, kPageBits);
    cmp(byte[r11 + rcx], 0);
    jne(out, T_NEAR);
    lea(ecx, ptr[r8 + size - 1]);
    shr(ecx, kPageBits);
    cmp(byte[r11 + rcx], 0);
    jne(out, T_NEAR);
    L(plain);
  }
}

void Emitter::memory(const Insn& d, std::uint32_t pc, unsigned index) {
  bool store = single_store(d.op);
  unsigned group = (unsigned(d.op) - unsigned(Op::LdrI)) / 4;  // Ldr, Ldrh, Ldrsh, Ldrb, Ldrsb, Str, Strh, Strb
  unsigned mode = (unsigned(d.op) - unsigned(Op::LdrI)) % 4;
  unsigned size = access_size(d.op);
  // esi: the address.
  if (mode == kRegister) {
    load_reg(esi, d.rn, pc);
    load_reg(edx, d.rm, pc);
    if (d.shift_n) shl(edx, d.shift_n);
    add(esi, edx);
  } else if (d.rn == kZeroReg) {
    mov(esi, mode == kPostIndexed ? 0 : d.imm);
  } else {
    load_reg(esi, d.rn, pc);
    if (mode != kPostIndexed && d.imm != 0) add(esi, d.imm);
  }
  // Stack and literal accesses are memory: they get no way to a device
  // (one would leave the block, as anything else off the fast path).
  Xbyak::Label* device = &side_exit(index);
  DeviceCall* dc = nullptr;
  if (d.rn != 13 && d.rn != kZeroReg) {
    dc = device_calls_.emplace_back(std::make_unique<DeviceCall>()).get();
    dc->index = index;
    device = &dc->label;
  }
  fast_path(size, store, side_exit(index), *device);
  if (store) {
    load_reg(eax, d.rd, pc);
    if (size == 4) mov(dword[r10 + r8], eax);
    if (size == 2) mov(word[r10 + r8], ax);
    if (size == 1) mov(byte[r10 + r8], al);
  } else {
    switch (group) {
      case 0: mov(eax, dword[r10 + r8]); break;
      case 1: movzx(eax, word[r10 + r8]); break;
      case 2: movsx(eax, word[r10 + r8]); break;
      case 3: movzx(eax, byte[r10 + r8]); break;
      default: movsx(eax, byte[r10 + r8]); break;
    }
  }
  if (dc) L(dc->back);
  memory_tail(d);
}

void Emitter::memory_tail(const Insn& d) {
  bool store = single_store(d.op);
  unsigned mode = (unsigned(d.op) - unsigned(Op::LdrI)) % 4;
  if (!store && T_.cycle_model && T_.flash_wait_states != 0 && !literal(d)) {
    // A data read from flash waits.
    Xbyak::Label done;
    add_flash_waits(esi, T_.flash_wait_states, done);
    L(done);
  }
  if (mode == kPreIndexed) store_reg(d.rn, esi);
  if (mode == kPostIndexed) {
    lea(ecx, ptr[rsi + static_cast<int>(d.imm)]);
    store_reg(d.rn, ecx);
  }
  if (!store) store_reg(d.rd, eax);
}

void Emitter::finish(unsigned i) {
  const Item& it = items_[i];
  if (it.pipelined_when_ran) {
    // The pipe in the engine is the load's register when it ran, else empty.
    Xbyak::Label waited;
    cmp(byte[rdi + L_.pipe], kJitNoPipe);
    je(waited);
    sub(qword[rdi + L_.cycles], 1);
    L(waited);
  }
  if (it.extra != 0) add(qword[rdi + L_.cycles], it.extra);
  if (it.pipe_in_memory) mov(byte[rdi + L_.pipe], it.d->rd);
}

void Emitter::device_call(DeviceCall& dc, std::uint32_t most) {
  const Item& it = items_[dc.index];
  const Insn& d = *it.d;
  bool store = single_store(d.op);
  unsigned group = (unsigned(d.op) - unsigned(Op::LdrI)) / 4;
  // The engine's load masks the value to its size; the signed ones extend it.
  auto extend = [&] {
    if (group == 2) movsx(eax, ax);
    if (group == 4) movsx(eax, al);
  };
  // The engine's counts where the interpreter has them at the instruction
  // (the block adds its own where it leaves), and back.
  auto counts = [&](bool to_instruction) {
    std::uint32_t cycles = it.cycles_before, retired = dc.index;
    if (cycles != 0) to_instruction ? add(qword[rdi + L_.cycles], cycles) : sub(qword[rdi + L_.cycles], cycles);
    if (retired != 0) {
      to_instruction ? add(qword[rdi + L_.retired], retired) : sub(qword[rdi + L_.retired], retired);
      to_instruction ? sub(qword[rdi + L_.budget], retired) : add(qword[rdi + L_.budget], retired);
    }
    if (it.itstate != 0) mov(byte[rdi + L_.itstate], to_instruction ? it.itstate : 0);
  };
  L(dc.label);
  counts(true);
  mov(reg(15), it.pc + 4);  // the engine's r15 while it executes the instruction
  // The engine (rdi) and the address (esi) are needed after; the pushes
  // and the padding keep the stack 16-byte aligned at the call, as it is
  // 8 bytes off at the block's entry.
  push(rdi);
  push(rsi);
  sub(rsp, 8);
  if (store) load_reg(edx, d.rd, it.pc);
  mov(ecx, most - it.cycles_before - it.dynamic_before);
  mov(r8d, access_size(d.op));
  mov(rax, reinterpret_cast<std::uintptr_t>(store ? L_.device_store : L_.device_load));
  call(rax);
  add(rsp, 8);
  pop(rsi);
  pop(rdi);
  Xbyak::Label not_on, exit;
  mov(rcx, rax);
  shr(rcx, 32);
  cmp(ecx, kJitCallExit);
  je(exit);
  counts(false);
  test(ecx, ecx);
  jnz(not_on);
  if (!store) extend();
  jmp(dc.back);
  L(not_on);
  cmp(ecx, kJitCallInterpret);
  je(side_exit(dc.index));
  // kJitCallLeave: the instruction completes, then the block leaves.
  if (!store) extend();
  memory_tail(d);
  finish(dc.index);
  jmp(side_exit(dc.index + 1));
  L(exit);
  // The engine stands at the instruction with its exit set.
  mov(eax, it.pc);
  ret();
}

void Emitter::multiple_address(const Insn& d, std::uint32_t pc, unsigned index) {
  unsigned bytes = 4 * unsigned(__builtin_popcount(d.imm));
  load_reg(esi, d.rn, pc);
  if (d.flags & kDecrementBefore) sub(esi, bytes);
  // The whole range is checked first: nothing is written when any part of it leaves.
  Xbyak::Label& out = side_exit(index);
  fast_path(bytes, d.op == Op::Stm, out, out);
}

void Emitter::multiple_transfer(const Insn& d, std::uint32_t pc) {
  std::uint32_t list = d.imm & 0x7FFF;
  unsigned bytes = 4 * unsigned(__builtin_popcount(d.imm));
  bool store = d.op == Op::Stm;
  auto write_back = [&] {
    if (!(d.flags & kWriteback)) return;
    mov(ecx, esi);
    if (!(d.flags & kDecrementBefore)) add(ecx, bytes);
    store_reg(d.rn, ecx);
  };
  // STM stores the registers as they were; LDM's loads win over its write-back.
  if (!store) write_back();
  unsigned offset = 0;
  for (unsigned r = 0; r < 15; ++r) {
    if (!(list & (1u << r))) continue;
    if (store) {
      load_reg(ecx, r, pc);
      mov(dword[r10 + r8 + offset], ecx);
    } else {
      mov(ecx, dword[r10 + r8 + offset]);
      store_reg(r, ecx);
    }
    offset += 4;
  }
  if (store) write_back();
}

void Emitter::multiple(const Insn& d, std::uint32_t pc, unsigned index) {
  multiple_address(d, pc, index);
  multiple_transfer(d, pc);
}

void Emitter::indirect(const Insn& d, std::uint32_t pc, unsigned index, std::uint32_t cycles) {
  // eax: the value for the PC.
  if (d.op == Op::Bx || d.op == Op::Blx) {
    load_reg(eax, d.rm, pc);
  } else {
    multiple_address(d, pc, index);
    mov(eax, dword[r10 + r8 + 4 * (unsigned(__builtin_popcount(d.imm)) - 1)]);
  }
  if (d.op == Op::Blx) {
    mov(reg(14), (pc + d.size) | 1);  // no exception return through BLX
  } else {
    // In handler mode, 0xFxxxxxxx is an exception return: the interpreter's.
    Xbyak::Label plain;
    cmp(dword[rdi + L_.ipsr], 0);
    je(plain);
    mov(edx, eax);
    shr(edx, 28);
    cmp(edx, 0xF);
    je(side_exit(index));
    L(plain);
  }
  if (d.op == Op::Ldm) multiple_transfer(d, pc);  // the other registers and the write-back
  mov(edx, eax);
  and_(edx, 1);
  mov(byte[rdi + L_.t], dl);  // a clear Thumb bit faults at the boundary
  and_(eax, ~1u);
  if (cycles != 0) add(qword[rdi + L_.cycles], cycles);
  add(qword[rdi + L_.retired], index + 1);
  sub(qword[rdi + L_.budget], index + 1);
  if (T_.cycle_model) {
    mov(byte[rdi + L_.pipe], kJitNoPipe);
    // The refill, unless the target is the next instruction.
    Xbyak::Label done;
    cmp(eax, pc + d.size);
    je(done);
    add(qword[rdi + L_.cycles], 2);
    unsigned ws = T_.flash_wait_states;
    if (ws != 0) {
      if (T_.prefetch) {
        // In the prefetch buffer: the block being executed or the next.
        mov(ecx, eax);
        shr(ecx, 3);
        sub(ecx, pc >> 3);
        cmp(ecx, 1);
        jbe(done);
      }
      add_flash_waits(eax, ws, done);
    }
    L(done);
  }
  if (S_.size != 0) {
    // Into the target's block, when it is in this code region and the Thumb bit is set.
    Xbyak::Label no;
    test(dl, dl);
    jz(no);
    mov(ecx, eax);
    sub(ecx, S_.base);
    cmp(ecx, S_.size);
    jae(no);
    shr(ecx, 1);
    imul(rcx, rcx, static_cast<int>(S_.slot_size));
    mov(r9, reinterpret_cast<std::uintptr_t>(S_.slots));
    add(r9, rcx);
    chain_through_slot();
    L(no);
  }
  mov(rcx, std::uint64_t(index + 1) << 32 | kJitRunOver);
  or_(rax, rcx);
  ret();
}

}  // namespace

JitCache::JitCache(const JitLayout& layout) : layout_(layout), scratch_(kScratchSize) {
  void* p = mmap(nullptr, kCacheSize, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  buffer_ = static_cast<std::uint8_t*>(p);
  capacity_ = kCacheSize;
}

JitCache::~JitCache() {
  clear();
  munmap(buffer_, capacity_);
}

void JitCache::clear() {
  blocks_.clear();
  used_ = 0;
  full_ = false;
}

void* JitCache::emit_into_cache(const std::uint8_t* code, std::size_t size) {
  std::size_t page = 4096;
  std::size_t start = (used_ + 15) & ~std::size_t(15);
  if (start + size > capacity_) return nullptr;
  // W^X: the pages the block lands on are writable only while it is copied.
  std::size_t first = start & ~(page - 1), last = (start + size + page - 1) & ~(page - 1);
  if (mprotect(buffer_ + first, last - first, PROT_READ | PROT_WRITE) != 0) throw std::bad_alloc();
  std::memcpy(buffer_ + start, code, size);
  if (mprotect(buffer_ + first, last - first, PROT_READ | PROT_EXEC) != 0) throw std::bad_alloc();
  used_ = start + size;
  return buffer_ + start;
}

const JitBlock* JitCache::translate(const Insn* entries, std::uint32_t pc, unsigned run_length, const JitTiming& timing,
                                    const JitSlots& slots) {
  if (run_length == 0) return nullptr;
  JitBlock block{};
  Emitter emitter(scratch_.data(), layout_, timing, slots);
  emitter.block(entries, pc, run_length, block);
  if (block.length == 0) return nullptr;
  void* code = emit_into_cache(emitter.getCode(), emitter.getSize());
  if (code == nullptr) {
    full_ = true;
    return nullptr;
  }
  block.code = reinterpret_cast<JitBlock::Code>(code);
  blocks_.push_back(std::make_unique<JitBlock>(block));
  return blocks_.back().get();
}

}  // namespace kestrel::sim::armv7m

#endif