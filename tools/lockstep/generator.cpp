/*
 * Builds random Thumb test cases: a short code sequence, a map of where its steps begin, and the
 * registers to start from. Generator::next draws one to ten weighted items, each holding an
 * instruction or a small group with the register set-up it needs, then gives everything an
 * address, and only then fills in branch targets and literal offsets. Targets lie in later items
 * or at the end, so a case cannot loop. vary() draws another starting state for the same code. All
 * draws come from one seeded engine, so the order of calls to fill, next and vary shapes the
 * output.
 */
#include "tools/lockstep/generator.h"

#include <algorithm>
#include <array>
#include <optional>
#include <functional>
#include <stdexcept>

namespace kestrel::lockstep {

namespace {

// Encoding classes, in the order of the table below.
enum Class : int {
  kShiftImm16, kAddSubReg16, kAddSubImm3, kImm8Ops16, kDataProc16, kHighRegs16, kExtend16, kReverse16,
  kLiteral16, kLoadStoreReg16, kLoadStoreImm16, kLoadStoreSp16, kAdrAddSp16, kAdjustSp16, kPushPop16,
  kLdmStm16, kCbz, kBranchCond16, kBranch16, kBranchExchange, kHints, kItBlock,
  kModImm32, kPlainImm32, kMovwMovt, kShiftedReg32, kShiftByReg32, kExtend32, kBitField, kSaturate,
  kReverseClz32, kMultiply, kLongMultiply, kDivide, kLoadStoreImm12, kLoadStoreImm8, kLoadStoreReg32,
  kLiteral32, kLdrdStrd, kLdmStm32, kPushPop32, kExclusive, kTableBranch, kBranch32, kMrsMsr, kPopPc,
  kSpPcOperands, kDspSaturating, kDspParallel, kDspMultiply, kDspLongMultiply, kDspExtend, kDspPackSelect, kV8mTestTarget,
  kV8mAcquireRelease,
  kClassCount
};

// Indexed by Class, so a new row needs its enumerator at the same position. The flag is true for
// the DSP and ARMv8-M rows, which a Cortex-M3 does not implement.
const std::vector<InstructionClass> kClasses = {
    {"shift by immediate (16)", false},
    {"add/sub register (16)", false},
    {"add/sub imm3 (16)", false},
    {"mov/cmp/add/sub imm8 (16)", false},
    {"data processing (16)", false},
    {"add/cmp/mov high registers (16)", false},
    {"sxt/uxt (16)", false},
    {"rev/rev16/revsh (16)", false},
    {"ldr literal (16)", false},
    {"load/store register offset (16)", false},
    {"load/store immediate offset (16)", false},
    {"load/store sp-relative (16)", false},
    {"adr / add rd, sp (16)", false},
    {"add/sub sp, imm (16)", false},
    {"push/pop (16)", false},
    {"ldmia/stmia (16)", false},
    {"cbz/cbnz", false},
    {"b<cond> (16)", false},
    {"b (16)", false},
    {"bx/blx register", false},
    {"nop/yield", false},
    {"it block", false},
    {"data processing, modified immediate", false},
    {"addw/subw/adr (32)", false},
    {"movw/movt", false},
    {"data processing, shifted register", false},
    {"shift by register (32)", false},
    {"sxt/uxt with rotation (32)", false},
    {"sbfx/ubfx/bfi/bfc", false},
    {"ssat/usat", false},
    {"clz/rbit/rev (32)", false},
    {"mul/mla/mls", false},
    {"smull/umull/smlal/umlal", false},
    {"sdiv/udiv", false},
    {"load/store imm12", false},
    {"load/store imm8 (offset, pre, post, unprivileged)", false},
    {"load/store register, lsl (32)", false},
    {"load literal (32)", false},
    {"ldrd/strd", false},
    {"ldm/stm (32)", false},
    {"push/pop (32)", false},
    {"ldrex/strex/clrex", false},
    {"tbb/tbh", false},
    {"b<cond>.w/b.w/bl", false},
    {"mrs/msr", false},
    {"pop/ldr/ldm pc", false},
    {"sp and pc as operands", false},
    {"DSP: qadd/qsub/qdadd/qdsub", true},
    {"DSP: parallel add/sub", true},
    {"DSP: smla<x><y>/smuad/smlsd/smmla/usad8", true},
    {"DSP: smlal<x><y>/smlald/smlsld/umaal", true},
    {"DSP: sxtab/uxtah/sxtb16/uxtab16", true},
    {"DSP: pkhbt/pkhtb/sel/ssat16/usat16", true},
    {"ARMv8-M: tt/ttt/tta/ttat", true},
    {"ARMv8-M: lda/stl/ldaex/stlex", true},
};

// What an instruction still lacks when it is emitted, because addresses are not known yet;
// resolve() fills the gap after lay_out(). An Address fixup names its MOVW and MOVT by index,
// since pointers into the item's vector would dangle once it grows.
struct Fixup {
  enum Kind { None, BranchCond16, Branch16, Cbz, BranchCond32, Branch32, BranchLink, Address, TableByte, TableHalf,
              Literal16, Literal32 };
  Kind kind = None;
  unsigned entries = 0;      // table branches: how many
  unsigned movw = 0, movt = 0;  // Address: indices of the MOVW/MOVT in the item that load it
  bool thumb = true;         // Address: set bit 0
  unsigned size = 4;         // literal loads: bytes read
};

// One instruction or one branch table. The halfwords are kept in memory order, so a 32-bit
// instruction has its leading halfword in hw[0]. For an IT instruction, count covers the IT and
// everything it guards, because one step runs them all.
struct Insn {
  std::vector<std::uint16_t> hw;
  int klass = -1;        // -1: data (a branch table)
  bool step_start = true;  // false inside an IT block: the IT's step runs it
  unsigned count = 1;
  bool unaligned = false;
  Fixup fix;
  std::uint32_t address = 0;
};

struct Item {
  std::vector<Insn> insns;
};

// Splits a 16-bit immediate into the imm4, i, imm3 and imm8 fields. MOVW r3, #0x1234 gives imm4 =
// 1, i = 0, imm3 = 2 and imm8 = 0x34, hence 0xF2412334. Only the low half of v is used, so for a
// MOVT the caller has to shift the upper half down first.
constexpr std::uint32_t movw_or_movt(bool top, unsigned d, std::uint32_t v) {
  std::uint32_t imm16 = v & 0xFFFF;
  std::uint32_t hw1 = (top ? 0xF2C0u : 0xF240u) | ((imm16 >> 11 & 1) << 10) | (imm16 >> 12);
  std::uint32_t hw2 = ((imm16 >> 8 & 7) << 12) | (d << 8) | (imm16 & 0xFF);
  return hw1 << 16 | hw2;
}

}  // namespace

const std::vector<InstructionClass>& instruction_classes() { return kClasses; }

// Working state for one case. It borrows the Generator's random engine and layout by reference and
// must not outlive them. next() uses it to build code, while vary() makes one merely for its
// random helpers.
struct Generator::Impl {
  std::mt19937_64& rng;
  const CaseLayout& L;
  std::vector<Item> items;
  bool in_it = false;           // generating an instruction an IT block guards
  bool preamble_allowed = true;  // false for IT slots after the first
  bool uses_exclusive = false;

  Impl(std::mt19937_64& r, const CaseLayout& l) : rng(r), L(l) {}

  std::uint32_t u32() { return static_cast<std::uint32_t>(rng()); }
  // n must not be 0, since it is the divisor. Each call advances the shared engine, so adding or
  // removing a draw changes what a given seed produces from there on.
  unsigned below(unsigned n) { return static_cast<unsigned>(rng() % n); }
  bool chance(unsigned percent) { return below(100) < percent; }
  unsigned lo() { return below(8); }
  // Any register an instruction may name freely: not SP, not PC.
  unsigned gp() {
    // A draw of 13 stands for r14, which gives r0-r12 and r14 the same chance.
    unsigned r = below(14);
    return r == 13 ? 14 : r;
  }
  unsigned gp_not(std::initializer_list<unsigned> taken) {
    // Draws again until the register is free; this ends because callers exclude only a few of the
    // fourteen.
    for (;;) {
      unsigned r = gp();
      if (std::find(taken.begin(), taken.end(), r) == taken.end()) return r;
    }
  }
  unsigned lo_not(std::initializer_list<unsigned> taken) {
    for (;;) {
      unsigned r = lo();
      if (std::find(taken.begin(), taken.end(), r) == taken.end()) return r;
    }
  }

  std::uint32_t value() {
    // Two cases in eight pick a boundary value, one a byte, one a halfword and four a full random
    // word. Carries, overflows and sign changes would seldom come up with uniform words alone.
    static const std::uint32_t edges[] = {0,      1,      2,          0xFFFFFFFF, 0x80000000, 0x7FFFFFFF,
                                          0x8000, 0x7FFF, 0xFFFF8000, 0xFFFF,     0x80,       0xFF};
    switch (below(8)) {
      case 0:
      case 1: return edges[below(sizeof edges / sizeof edges[0])];
      case 2: return below(256);
      case 3: return u32() & 0xFFFF;
      default: return u32();
    }
  }

  Item& item() { return items.back(); }
  // The returned reference points into the item's vector and is good only until the next emit, so
  // callers set the fixup or the unaligned flag right away. An instruction emitted while in_it is
  // set does not start a step of its own.
  Insn& emit16(int klass, std::uint32_t hw) {
    Insn i;
    i.hw = {static_cast<std::uint16_t>(hw)};
    i.klass = klass;
    i.step_start = !in_it;
    item().insns.push_back(i);
    return item().insns.back();
  }
  Insn& emit32(int klass, std::uint32_t w) {
    Insn i;
    i.hw = {static_cast<std::uint16_t>(w >> 16), static_cast<std::uint16_t>(w)};
    i.klass = klass;
    i.step_start = !in_it;
    item().insns.push_back(i);
    return item().insns.back();
  }
  Insn& emit32(int klass, std::uint32_t hw1, std::uint32_t hw2) { return emit32(klass, hw1 << 16 | hw2); }

  // Sets a register before the instruction under test (outside any IT block).
  void set_reg(unsigned r, std::uint32_t v) {
    if (!preamble_allowed) throw std::logic_error("no register set-up possible here");
    // Set-up always counts as a step of its own, even when requested for a guarded instruction,
    // because it_block() puts the IT after it. in_it is therefore cleared for the two emits and
    // then restored.
    bool was = in_it;
    in_it = false;
    emit32(kMovwMovt, movw_or_movt(false, r, v));
    // MOVW clears the upper half, so 0x12 needs no MOVT while 0x20000000 does. A redundant MOVT is
    // added in 30 percent of the other cases.
    if (v >> 16 || chance(30)) emit32(kMovwMovt, movw_or_movt(true, r, v >> 16));
    in_it = was;
  }

  // A data address for an access of `span` bytes, aligned to `align`.
  std::uint32_t data_address(std::uint32_t span, std::uint32_t align) {
    // The largest offset drawn is data_size - span, and rounding down can only lower it, so the
    // access stays inside the window. With span 4 and align 4, a draw of 11 becomes 8. The span
    // must not exceed data_size, and alignment is relative to data_base.
    std::uint32_t offset = below(L.data_size - span + 1);
    offset -= offset % align;
    return L.data_base + offset;
  }
  // Returning 1 lets about one access in seven fall on any byte, which exercises unaligned loads
  // and stores.
  std::uint32_t access_align(std::uint32_t size) { return chance(15) ? 1 : size; }
  // Negative offsets are two's complement words: -5 is 0xFFFFFFFB. Subtracting one from an address
  // and letting the instruction add it back wraps to the same address.
  std::uint32_t signed_small() { return chance(50) ? below(64) : std::uint32_t(-std::int32_t(below(64))); }

  // ---- 16-bit encodings ----
  void shift_imm16() { emit16(kShiftImm16, (below(3) << 11) | (below(32) << 6) | (lo() << 3) | lo()); }
  void add_sub_reg16() { emit16(kAddSubReg16, 0x1800 | (below(2) << 9) | (lo() << 6) | (lo() << 3) | lo()); }
  void add_sub_imm3() { emit16(kAddSubImm3, 0x1C00 | (below(2) << 9) | (below(8) << 6) | (lo() << 3) | lo()); }
  void imm8_ops16() { emit16(kImm8Ops16, 0x2000 | (below(4) << 11) | (lo() << 8) | below(256)); }
  void data_proc16() { emit16(kDataProc16, 0x4000 | (below(16) << 6) | (lo() << 3) | lo()); }
  void high_regs16() {
    unsigned op = below(3);  // ADD, CMP, MOV
    unsigned dn = gp(), m = gp();
    if (op == 1 && dn < 8 && m < 8) m = 8 + below(5);  // CMP of two low registers is another encoding
    emit16(kHighRegs16, 0x4400 | (op << 8) | ((dn >> 3) << 7) | (m << 3) | (dn & 7));
  }
  void extend16() { emit16(kExtend16, 0xB200 | (below(4) << 6) | (lo() << 3) | lo()); }
  void reverse16() {
    // Opcode 2 is left out because it is not one of the byte reversals.
    static const unsigned ops[] = {0, 1, 3};
    emit16(kReverse16, 0xBA00 | (ops[below(3)] << 6) | (lo() << 3) | lo());
  }
  void literal16() {
    Insn& i = emit16(kLiteral16, 0x4800 | (lo() << 8));
    i.fix.kind = Fixup::Literal16;
  }
  void load_store_reg16() {
    // Indexed by the opcode field: STR, STRH, STRB, LDRSB, LDR, LDRH, LDRB, LDRSH.
    static const unsigned sizes[] = {4, 2, 1, 1, 4, 2, 1, 2};
    // The offset register must differ from the base, or the second set_reg would overwrite the
    // first and the access would miss its address.
    unsigned op = below(8), n = lo(), m = lo_not({n}), t = lo();
    std::uint32_t size = sizes[op];
    std::uint32_t address = data_address(size, access_align(size));
    std::uint32_t offset = signed_small();
    set_reg(n, address - offset);
    set_reg(m, offset);
    emit16(kLoadStoreReg16, 0x5000 | (op << 9) | (m << 6) | (n << 3) | t);
  }
  void load_store_imm16() {
    static const unsigned bases[] = {0x6000, 0x6800, 0x7000, 0x7800, 0x8000, 0x8800};
    static const unsigned scales[] = {4, 4, 1, 1, 2, 2};
    unsigned k = below(6), n = lo(), t = lo(), imm5 = below(32);
    std::uint32_t offset = imm5 * scales[k];
    std::uint32_t address = data_address(scales[k], access_align(scales[k]));
    // The base is worked back from the wanted address: a word access with imm5 = 31 adds 124, so
    // the register gets address - 124.
    set_reg(n, address - offset);
    emit16(kLoadStoreImm16, bases[k] | (imm5 << 6) | (n << 3) | t);
  }
  // SP stays in the middle of the data window (see Generator::next), so
  // offsets up to 508 bytes stay inside it.
  void load_store_sp16() { emit16(kLoadStoreSp16, (below(2) ? 0x9800 : 0x9000) | (lo() << 8) | below(128)); }
  void adr_add_sp16() { emit16(kAdrAddSp16, (below(2) ? 0xA800 : 0xA000) | (lo() << 8) | below(256)); }
  // At most 16 words, or 64 bytes, per adjustment, so the few items of a case cannot carry SP far
  // from where it started.
  void adjust_sp16() { emit16(kAdjustSp16, 0xB000 | (below(2) << 7) | below(17)); }
  void push_pop16() {
    // The list is 1 to 255 and so never empty, an encoding the architecture leaves UNPREDICTABLE.
    // The pop here never includes PC; pop_pc() covers that, since it needs a valid address on the
    // stack.
    unsigned list = 1 + below(255);
    if (below(2))
      emit16(kPushPop16, 0xB400 | (below(2) << 8) | list);
    else
      emit16(kPushPop16, 0xBC00 | list);
  }
  void ldm_stm16() {
    unsigned n = lo();
    unsigned list = 1 + below(255);
    bool load = below(2);
    if (!load) list &= ~(1u << n);  // STM with the base in the list stores an UNKNOWN value
    // Taking the base out can leave nothing, as with n = 7 and list 0x80; the next register, here
    // r0, then stands in.
    if (list == 0) list = 1u << ((n + 1) & 7);
    unsigned count = __builtin_popcount(list);
    bool unaligned = !in_it && chance(3);  // now and then: the alignment fault (not in IT blocks: see classify())
    set_reg(n, data_address(4 * count, unaligned ? 2 : 4));
    emit16(kLdmStm16, (load ? 0xC800 : 0xC000) | (n << 8) | list).unaligned = unaligned;
  }
  void cbz() {
    Insn& i = emit16(kCbz, 0xB100 | (below(2) << 11) | lo());
    i.fix.kind = Fixup::Cbz;
  }
  void branch_cond16() {
    // Conditions 0 to 13 only: in this encoding 14 is a permanently undefined instruction and 15
    // is SVC.
    Insn& i = emit16(kBranchCond16, 0xD000 | (below(14) << 8));
    i.fix.kind = Fixup::BranchCond16;
  }
  void branch16() {
    Insn& i = emit16(kBranch16, 0xE000);
    i.fix.kind = Fixup::Branch16;
  }
  void branch_exchange() {
    unsigned m = gp();
    // The two zero loads are placeholders that resolve() overwrites with the target address. Both
    // are emitted in full so that the item's size is final before the layout. Their position is
    // remembered as an index because later emits may move the vector's storage.
    std::size_t at = item().insns.size();
    emit32(kMovwMovt, movw_or_movt(false, m, 0));
    emit32(kMovwMovt, movw_or_movt(true, m, 0));
    Insn& i = emit16(kBranchExchange, (below(2) ? 0x4780 : 0x4700) | (m << 3));
    i.fix.kind = Fixup::Address;
    i.fix.movw = unsigned(at);
    i.fix.movt = unsigned(at + 1);
    i.fix.thumb = !chance(3);  // now and then an ARM-state target: INVSTATE at the target
  }
  void hints() { emit16(kHints, below(2) ? 0xBF00 : 0xBF10); }
  void nop16() { emit16(kHints, 0xBF00); }  // in IT blocks: the reference cannot step YIELD there (see ReferenceCpu)

  // ---- 32-bit encodings ----
  std::uint32_t modified_immediate() {
    std::uint32_t imm12 = below(4096);
    // When the top two bits are zero, patterns 1 to 3 replicate the byte across the word, and a
    // zero byte there is UNPREDICTABLE. For example 0x100 has its low byte replaced with 1 to 255,
    // while 0x000 is a plain zero and stays.
    if ((imm12 >> 10) == 0 && ((imm12 >> 8) & 3) != 0 && (imm12 & 0xFF) == 0) imm12 |= 1 + below(255);
    return imm12;
  }
  void mod_imm32() {
    // The opcodes that data processing defines: AND, BIC, ORR, ORN, EOR, ADD, ADC, SBC, SUB, RSB.
    // The gaps are not data-processing operations.
    static const unsigned ops[] = {0, 1, 2, 3, 4, 8, 10, 11, 13, 14};
    std::uint32_t imm12 = modified_immediate();
    unsigned op = ops[below(10)], s = below(2), d = gp(), n = gp();
    switch (below(4)) {
      case 0:  // TST TEQ CMN CMP
        // With Rd = 15 and S set, AND, EOR, ADD and SUB become compares that write only the flags.
        // S has to be forced, because Rd = 15 without it is not a compare. Likewise Rn = 15 turns
        // ORR and ORN into MOV and MVN.
        op = std::array<unsigned, 4>{0, 4, 8, 13}[below(4)];
        s = 1;
        d = 15;
        break;
      case 1:  // MOV MVN
        op = 2 + below(2);
        n = 15;
        break;
      default: break;
    }
    emit32(kModImm32, 0xF000 | ((imm12 >> 11) << 10) | (op << 5) | (s << 4) | n,
           ((imm12 >> 8 & 7) << 12) | (d << 8) | (imm12 & 0xFF));
  }
  void plain_imm32() {
    std::uint32_t imm12 = below(4096);
    unsigned n = chance(20) ? 15 : gp();  // Rn = PC: ADR
    emit32(kPlainImm32, (below(2) ? 0xF200 : 0xF2A0) | ((imm12 >> 11) << 10) | n,
           ((imm12 >> 8 & 7) << 12) | (gp() << 8) | (imm12 & 0xFF));
  }
  void movw_movt() { emit32(kMovwMovt, movw_or_movt(below(2), gp(), u32())); }
  void shifted_reg32() {
    static const unsigned ops[] = {0, 1, 2, 3, 4, 8, 10, 11, 13, 14};
    unsigned op = ops[below(10)], s = below(2), d = gp(), n = gp(), m = gp();
    switch (below(4)) {
      case 0:
        op = std::array<unsigned, 4>{0, 4, 8, 13}[below(4)];
        s = 1;
        d = 15;
        break;
      case 1:
        op = 2 + below(2);
        n = 15;
        break;
      default: break;
    }
    // The amount is split into imm3 and imm2. Zero is worth keeping: it means a shift by 32 for
    // LSR and ASR, and RRX for ROR.
    unsigned imm5 = below(32);
    emit32(kShiftedReg32, 0xEA00 | (op << 5) | (s << 4) | n,
           ((imm5 >> 2) << 12) | (d << 8) | ((imm5 & 3) << 6) | (below(4) << 4) | m);
  }
  void shift_by_reg32() {
    unsigned m = gp();
    // Half the time the amount is set to 0-39, so shifts around and beyond 32 turn up often. Later
    // IT slots cannot have set-up and use whatever the register holds.
    if (preamble_allowed && chance(50)) set_reg(m, below(40));
    emit32(kShiftByReg32, 0xFA00 | (below(4) << 5) | (below(2) << 4) | gp(), 0xF000 | (gp() << 8) | m);
  }
  void extend32() {
    static const unsigned ops[] = {0xFA0F, 0xFA1F, 0xFA4F, 0xFA5F};
    emit32(kExtend32, ops[below(4)], 0xF080 | (gp() << 8) | (below(4) << 4) | gp());
  }
  void bit_field() {
    // The field must fit in the word. Extracts encode width minus one, so with lsb = 28 the draw
    // is 0 to 3, which means widths 1 to 4; inserts encode the top bit instead, here 28 to 31. A
    // top bit below lsb would be UNPREDICTABLE.
    unsigned lsb = below(32), d = gp(), n = gp();
    std::uint32_t imm = ((lsb >> 2) << 12) | (d << 8) | ((lsb & 3) << 6);
    switch (below(4)) {
      case 0: emit32(kBitField, 0xF340 | n, imm | below(32 - lsb)); break;            // SBFX
      case 1: emit32(kBitField, 0xF3C0 | n, imm | below(32 - lsb)); break;            // UBFX
      case 2: emit32(kBitField, 0xF360 | n, imm | (lsb + below(32 - lsb))); break;    // BFI
      default: emit32(kBitField, 0xF36F, imm | (lsb + below(32 - lsb))); break;       // BFC
    }
  }
  void saturate() {
    unsigned sh = below(2), shift = below(32);
    if (sh && shift == 0) shift = 1 + below(31);  // ASR #0 would be the 16-bit form (DSP)
    emit32(kSaturate, (below(2) ? 0xF380 : 0xF300) | (sh << 5) | gp(),
           ((shift >> 2) << 12) | (gp() << 8) | ((shift & 3) << 6) | below(32));
  }
  void reverse_clz32() {
    unsigned m = gp(), d = gp();
    // The source register appears in both halfwords, and the architecture requires the two copies
    // to match, hence the single m.
    if (below(5) == 0)
      emit32(kReverseClz32, 0xFAB0 | m, 0xF080 | (d << 8) | m);
    else
      emit32(kReverseClz32, 0xFA90 | m, 0xF080 | (d << 8) | (below(4) << 4) | m);
  }
  void multiply() {
    unsigned n = gp(), d = gp(), m = gp();
    // MUL is the form with Ra = 15. gp() never returns 15, so the other two cases stay MLA and
    // MLS.
    switch (below(3)) {
      case 0: emit32(kMultiply, 0xFB00 | n, 0xF000 | (d << 8) | m); break;
      case 1: emit32(kMultiply, 0xFB00 | n, (gp() << 12) | (d << 8) | m); break;
      default: emit32(kMultiply, 0xFB00 | n, (gp() << 12) | (d << 8) | 0x10 | m); break;
    }
  }
  void long_multiply() {
    static const unsigned ops[] = {0xFB80, 0xFBA0, 0xFBC0, 0xFBE0};
    // The two result registers must differ; the same register for both halves is UNPREDICTABLE.
    unsigned lo_ = gp(), hi = gp_not({lo_});
    emit32(kLongMultiply, ops[below(4)] | gp(), (lo_ << 12) | (hi << 8) | gp());
  }
  void divide() {
    unsigned m = gp();
    if (preamble_allowed && chance(30))
      set_reg(m, std::array<std::uint32_t, 4>{0, 1, 0xFFFFFFFF, below(16)}[below(4)]);
    emit32(kDivide, (below(2) ? 0xFB90 : 0xFBB0) | gp(), 0xF0F0 | (gp() << 8) | m);
  }
  struct Access {
    unsigned base;  // hw1 with Rn = 0
    unsigned size;
  };
  static constexpr Access kImm12Forms[] = {{0xF8D0, 4}, {0xF890, 1}, {0xF8B0, 2}, {0xF990, 1},
                                           {0xF9B0, 2}, {0xF8C0, 4}, {0xF880, 1}, {0xF8A0, 2}};
  // Shared by the imm8 and the register-offset forms, which have the same first halfword; bit 11
  // of the second tells them apart, set for imm8 and clear for a register. Rn is ORed in, so the
  // low four bits must be zero.
  static constexpr Access kImm8Forms[] = {{0xF850, 4}, {0xF810, 1}, {0xF830, 2}, {0xF910, 1},
                                          {0xF930, 2}, {0xF840, 4}, {0xF800, 1}, {0xF820, 2}};
  void load_store_imm12() {
    const Access& a = kImm12Forms[below(8)];
    unsigned n = gp(), t = gp(), imm12 = below(4096);
    std::uint32_t address = data_address(a.size, access_align(a.size));
    set_reg(n, address - imm12);
    emit32(kLoadStoreImm12, a.base | n, (t << 12) | imm12);
  }
  void load_store_imm8() {
    const Access& a = kImm8Forms[below(8)];
    unsigned n = gp(), imm8 = below(256);
    unsigned p = 1, u = below(2), w = 0;
    switch (below(4)) {
      case 0: w = 1; break;          // pre-indexed
      case 1: p = 0, w = 1; break;   // post-indexed
      case 2: u = 1; break;          // unprivileged (LDRT family)
      default: break;                // offset
    }
    // Write-back to a register that is also transferred is UNPREDICTABLE, so t avoids the base in
    // the pre- and post-indexed forms.
    unsigned t = w ? gp_not({n}) : gp();
    std::uint32_t address = data_address(a.size, access_align(a.size));
    std::uint32_t offset = u ? imm8 : std::uint32_t(-std::int32_t(imm8));
    // Post-indexing accesses the base itself and applies the offset afterwards. Otherwise the
    // offset is taken out first: with imm8 = 16 and U = 0 it is -16, so the base becomes address +
    // 16.
    set_reg(n, p ? address - offset : address);
    emit32(kLoadStoreImm8, a.base | n, (t << 12) | 0x800 | (p << 10) | (u << 9) | (w << 8) | imm8);
  }
  void load_store_reg32() {
    const Access& a = kImm8Forms[below(8)];
    unsigned n = gp(), m = gp_not({n}), t = gp(), shift = below(4);
    std::uint32_t address = data_address(a.size, access_align(a.size));
    std::uint32_t index = below(64);
    // With index 5 and shift 2 the instruction adds 20, so the base is set 20 below the wanted
    // address. m differs from n so that both set-ups survive.
    set_reg(n, address - (index << shift));
    set_reg(m, index);
    emit32(kLoadStoreReg32, a.base | n, (t << 12) | (shift << 4) | m);
  }
  void literal32() {
    static const Access forms[] = {{0xF85F, 4}, {0xF81F, 1}, {0xF83F, 2}, {0xF91F, 1}, {0xF93F, 2}};
    const Access& a = forms[below(5)];
    Insn& i = emit32(kLiteral32, a.base, gp() << 12);
    i.fix.kind = Fixup::Literal32;
    i.fix.size = a.size;
  }
  void ldrd_strd() {
    unsigned n = gp(), load = below(2), imm8 = below(64);
    unsigned p = 1, u = below(2), w = 0;
    switch (below(3)) {
      case 0: w = 1; break;
      case 1: p = 0, w = 1; break;
      default: break;
    }
    // Loading both words into one register is UNPREDICTABLE, so t2 always differs from t, and with
    // write-back neither may be the base.
    unsigned t = w ? gp_not({n}) : gp();
    unsigned t2 = w ? gp_not({n, t}) : gp_not({t});
    // LDRD and STRD need word alignment even where single loads do not. Rounding to 2 instead of 4
    // gives the alignment fault a chance to occur.
    bool unaligned = !in_it && chance(3);
    std::uint32_t address = data_address(8, unaligned ? 2 : 4);
    std::uint32_t offset = u ? 4 * imm8 : std::uint32_t(-std::int32_t(4 * imm8));
    set_reg(n, p ? address - offset : address);
    emit32(kLdrdStrd, 0xE840 | (p << 8) | (u << 7) | (w << 5) | (load << 4) | n, (t << 12) | (t2 << 8) | imm8)
        .unaligned = unaligned;
  }
  unsigned register_list(unsigned exclude, unsigned min_count) {
    // The mask 0x5FFF drops SP and PC. Callers ask for at least two registers because the 32-bit
    // LDM, STM, PUSH and POP encodings are UNPREDICTABLE with fewer.
    for (;;) {
      unsigned list = (u32() & 0x5FFF) & ~exclude;  // r0-r12, r14
      if (unsigned(__builtin_popcount(list)) >= min_count) return list;
    }
  }
  void ldm_stm32() {
    unsigned n = gp(), w = below(2), load = below(2), db = below(2);
    unsigned list = register_list(w ? 1u << n : 0, 2);
    unsigned count = __builtin_popcount(list);
    bool unaligned = !in_it && chance(3);
    std::uint32_t address = data_address(4 * count, unaligned ? 2 : 4);
    // Decrement-before starts above the block: three registers at address A need a base of A + 12,
    // and the transfers then cover A to A + 8.
    set_reg(n, db ? address + 4 * count : address);
    emit32(kLdmStm32, (db ? 0xE900 : 0xE880) | (w << 5) | (load << 4) | n, list).unaligned = unaligned;
  }
  void push_pop32() {
    bool push = below(2);
    if (chance(25)) {  // one register: the STR/LDR forms
      unsigned t = gp();
      emit32(kPushPop32, push ? 0xF84D : 0xF85D, (t << 12) | (push ? 0xD04 : 0xB04));
    } else {
      emit32(kPushPop32, push ? 0xE92D : 0xE8BD, register_list(0, 2));
    }
  }
  void exclusive() {
    uses_exclusive = true;
    // t must not be the base, or the LDREX would load over the address the STREX needs. The status
    // register d may be neither the base nor the stored register, which is why t2 is drawn to
    // avoid both n and d.
    unsigned n = gp(), t = gp_not({n}), d = gp_not({n, t});
    unsigned size = std::array<unsigned, 3>{4, 2, 1}[below(3)];
    // Only the word form has an offset field, in units of 4 bytes. The address is always aligned
    // to the size, since exclusive accesses fault when unaligned.
    unsigned imm8 = size == 4 ? below(16) : 0;
    std::uint32_t address = data_address(size, size);
    set_reg(n, address - 4 * imm8);
    unsigned shape = below(4);  // 0: LDREX..STREX; 1: CLREX between; 2: STREX alone; 3: LDREX alone
    if (shape != 2) {
      if (size == 4)
        emit32(kExclusive, 0xE850 | n, (t << 12) | 0xF00 | imm8);
      else
        emit32(kExclusive, 0xE8D0 | n, (t << 12) | (size == 2 ? 0xF5F : 0xF4F));
    }
    if (shape == 3) return;
    if (shape == 1) emit32(kExclusive, 0xF3BF, 0x8F2F);
    // A 16-bit data-processing instruction writes only r0-r7, so a base of r8 or above survives
    // it. It puts other work between the load and the store.
    if (n >= 8 && chance(50)) data_proc16();  // leaves the base alone: STREX must hit the same address
    unsigned t2 = gp_not({n, d});
    if (size == 4)
      emit32(kExclusive, 0xE840 | n, (t2 << 12) | (d << 8) | imm8);
    else
      emit32(kExclusive, 0xE8C0 | n, (t2 << 12) | (size == 2 ? 0xF50 : 0xF40) | d);
  }
  void table_branch() {
    bool half = below(2);
    unsigned m = gp(), entries = 1 + below(6);
    // The index is kept below the number of entries; beyond them the branch would read code bytes
    // as an offset.
    set_reg(m, below(entries));
    emit32(kTableBranch, 0xE8DF, (half ? 0xF010 : 0xF000) | m);
    Insn table;
    // Byte entries are packed two to a halfword and rounded up to keep the following code aligned:
    // 5 entries take 3 halfwords. The table keeps klass -1 and starts no step, so it is never
    // listed as an instruction.
    table.hw.assign(half ? entries : (entries + 1) / 2, 0);
    table.fix.kind = half ? Fixup::TableHalf : Fixup::TableByte;
    table.fix.entries = entries;
    table.step_start = false;
    item().insns.push_back(table);
  }
  void branch32() {
    switch (below(3)) {
      case 0: {
        Insn& i = emit32(kBranch32, 0xF000 | (below(14) << 6), 0x8000);
        i.fix.kind = Fixup::BranchCond32;
        break;
      }
      case 1: {
        Insn& i = emit32(kBranch32, 0xF000, 0x9000);
        i.fix.kind = Fixup::Branch32;
        break;
      }
      default: {
        Insn& i = emit32(kBranch32, 0xF000, 0xD000);
        i.fix.kind = Fixup::BranchLink;
      }
    }
  }
  // A branch is allowed in an IT block only as its last instruction, and conditional branch
  // encodings are not allowed there at all because the block supplies the condition.
  void branch_unconditional_last() {  // what may end an IT block
    switch (below(3)) {
      case 0: branch16(); break;
      case 1: {
        Insn& i = emit32(kBranch32, 0xF000, 0x9000);
        i.fix.kind = Fixup::Branch32;
        break;
      }
      default: {
        Insn& i = emit32(kBranch32, 0xF000, 0xD000);
        i.fix.kind = Fixup::BranchLink;
      }
    }
  }
  void mrs_msr() {
    static const unsigned readable[] = {0, 1, 2, 3, 5, 6, 7, 8, 9, 16, 17, 19, 20};
    // Many special registers are read, but writes go only to the flags, so a case cannot change
    // the stack pointers or interrupt masks under the harness.
    if (below(3) == 0)
      emit32(kMrsMsr, 0xF380 | gp(), 0x8800 | below(4));  // MSR APSR_nzcvq (and its xPSR aliases)
    else
      emit32(kMrsMsr, 0xF3EF, 0x8000 | (gp() << 8) | readable[below(13)]);
  }
  void pop_pc() {
    // The target goes into a low register and is pushed, then comes back as the PC. The LDMIA form
    // takes two words, so the register is pushed twice; either way SP ends where it began.
    unsigned r = lo();
    std::size_t at = item().insns.size();
    emit32(kMovwMovt, movw_or_movt(false, r, 0));
    emit32(kMovwMovt, movw_or_movt(true, r, 0));
    emit16(kPushPop16, 0xB400 | (1u << r));
    Insn* last;
    switch (below(3)) {
      case 0: last = &emit16(kPopPc, 0xBD00); break;          // POP {pc}
      case 1: last = &emit32(kPopPc, 0xF85D, 0xFB04); break;  // LDR pc, [sp], #4
      default:                                                // LDMIA sp!, {r, pc}: two words
        emit16(kPushPop16, 0xB400 | (1u << r));
        last = &emit32(kPopPc, 0xE8BD, 0x8000 | (1u << r));
    }
    last->fix.kind = Fixup::Address;
    last->fix.movw = unsigned(at);
    last->fix.movt = unsigned(at + 1);
  }

  // SP and PC where the architecture lets them be read (results go to other registers).
  void sp_pc_operands() {
    unsigned d = gp();
    switch (below(6)) {
      case 0: {  // ADD.W/SUB.W(S) Rd, SP, #const; CMP.W/CMN.W SP, #const
        std::uint32_t imm12 = modified_immediate();
        unsigned op = below(2) ? 8 : 13, s = below(2);
        // Rd = 15 with S set is the compare form, CMN for ADD and CMP for SUB.
        if (s && chance(30)) d = 15;
        emit32(kSpPcOperands, 0xF000 | ((imm12 >> 11) << 10) | (op << 5) | (s << 4) | 13,
               ((imm12 >> 8 & 7) << 12) | (d << 8) | (imm12 & 0xFF));
        break;
      }
      case 1: {  // ADDW/SUBW Rd, SP, #imm12
        std::uint32_t imm12 = below(4096);
        emit32(kSpPcOperands, (below(2) ? 0xF200 : 0xF2A0) | ((imm12 >> 11) << 10) | 13,
               ((imm12 >> 8 & 7) << 12) | (d << 8) | (imm12 & 0xFF));
        break;
      }
      case 2:  // ADD Rdm, SP, Rdm
        emit16(kSpPcOperands, 0x4468 | ((d >> 3) << 7) | (d & 7));
        break;
      case 3:  // MOV Rd, SP / MOV Rd, PC / ADD Rdn, PC
        emit16(kSpPcOperands, std::array<unsigned, 3>{0x4668, 0x4678, 0x4478}[below(3)] | ((d >> 3) << 7) | (d & 7));
        break;
      case 4: {  // ADD.W/SUB.W Rd, SP, Rm, shift
        unsigned imm5 = below(4), op = below(2) ? 8 : 13;
        emit32(kSpPcOperands, 0xEA00 | (op << 5) | (below(2) << 4) | 13,
               ((imm5 >> 2) << 12) | (d << 8) | ((imm5 & 3) << 6) | gp());
        break;
      }
      default:  // CMP SP, Rm / CMP Rn, SP (16-bit, high registers)
        if (below(2))
          emit16(kSpPcOperands, 0x4500 | (1 << 7) | (gp() << 3) | 5);
        else
          emit16(kSpPcOperands, 0x4500 | (13 << 3) | lo());
    }
  }

  // ---- what a Cortex-M3 does not have ----
  void dsp_saturating() { emit32(kDspSaturating, 0xFA80 | gp(), 0xF080 | (gp() << 8) | (below(4) << 4) | gp()); }
  void dsp_parallel() {
    static const unsigned ops[] = {0, 1, 2, 4, 5, 6};
    emit32(kDspParallel, 0xFA80 | (ops[below(6)] << 4) | gp(), 0xF000 | (gp() << 8) | (ops[below(6)] << 4) | gp());
  }
  void dsp_multiply() {
    // op1 = 0 is the ordinary multiply, so the draw starts at 1. Ra = 15 selects the variant
    // without accumulation, except for op1 = 6, which has none.
    unsigned op1 = 1 + below(7), ra = chance(30) && op1 != 6 ? 15 : gp();
    // The values op2 may take depend on op1: the halfword multiplies use two bits to choose
    // halves, USAD8 has only zero, and the rest use one bit.
    unsigned op2 = op1 == 7 ? 0 : (op1 == 1 ? below(4) : below(2));
    emit32(kDspMultiply, 0xFB00 | (op1 << 4) | gp(), (ra << 12) | (gp() << 8) | (op2 << 4) | gp());
  }
  void dsp_long_multiply() {
    unsigned lo_ = gp(), hi = gp_not({lo_});
    switch (below(4)) {
      case 0: emit32(kDspLongMultiply, 0xFBC0 | gp(), (lo_ << 12) | (hi << 8) | ((8 | below(4)) << 4) | gp()); break;
      case 1: emit32(kDspLongMultiply, 0xFBC0 | gp(), (lo_ << 12) | (hi << 8) | ((12 | below(2)) << 4) | gp()); break;
      case 2: emit32(kDspLongMultiply, 0xFBD0 | gp(), (lo_ << 12) | (hi << 8) | ((12 | below(2)) << 4) | gp()); break;
      default: emit32(kDspLongMultiply, 0xFBE0 | gp(), (lo_ << 12) | (hi << 8) | (6 << 4) | gp()); break;
    }
  }
  void dsp_extend() {
    unsigned op = below(6);
    // For the first four operations Rn = 15 would be the plain extension that extend32() already
    // covers, so a real register is used. The two 16-bit-pair extensions have no such twin, and
    // half of them use 15 to drop the addition.
    unsigned hw1 = op < 4 ? (std::array<unsigned, 4>{0xFA00, 0xFA10, 0xFA40, 0xFA50}[op] | gp())
                          : (op == 4 ? 0xFA20 : 0xFA30) | (chance(50) ? 15 : gp());
    emit32(kDspExtend, hw1, 0xF080 | (gp() << 8) | (below(4) << 4) | gp());
  }
  void dsp_pack_select() {
    unsigned d = gp(), n = gp(), m = gp();
    switch (below(4)) {
      case 0: {
        unsigned imm5 = below(32);
        emit32(kDspPackSelect, 0xEAC0 | n, ((imm5 >> 2) << 12) | (d << 8) | ((imm5 & 3) << 6) | (below(2) << 5) | m);
        break;
      }
      case 1: emit32(kDspPackSelect, 0xFAA0 | n, 0xF080 | (d << 8) | m); break;
      case 2: emit32(kDspPackSelect, 0xF320 | n, (d << 8) | below(16)); break;
      default: emit32(kDspPackSelect, 0xF3A0 | n, (d << 8) | below(16)); break;
    }
  }
  void v8m_test_target() { emit32(kV8mTestTarget, 0xE840 | gp(), 0xF000 | (gp() << 8) | (below(4) << 6)); }
  void v8m_acquire_release() {
    unsigned n = gp(), t = gp_not({n}), d = gp_not({n, t});
    unsigned op = below(4);  // 0..2: byte, halfword, word; 3: exclusive word
    set_reg(n, data_address(4, 4));
    bool load = below(2);
    // The low four bits hold the status register only for the exclusive store; the other forms
    // need them all set.
    std::uint32_t hw2 = (t << 12) | (op == 3 ? 0xFE0 : 0xF80 | (op << 4)) | (load ? 0xF : (op == 3 ? d : 0xF));
    emit32(kV8mAcquireRelease, (load ? 0xE8D0 : 0xE8C0) | n, hw2);
  }

  using Gen = void (Impl::*)();
  struct Choice {
    Gen gen;
    unsigned weight;
  };

  void generate(const std::vector<Choice>& choices) {
    unsigned total = 0;
    for (const Choice& c : choices) total += c.weight;
    // Picks in proportion to weight: for weights 2, 2, 2, 3 a pick of 5 drops to 3, then to 1, and
    // selects the third. The list must not be empty, because the total is the divisor.
    unsigned pick = below(total);
    for (const Choice& c : choices) {
      if (pick < c.weight) {
        (this->*c.gen)();
        return;
      }
      pick -= c.weight;
    }
  }

  // What an IT block may guard (one instruction each, no branches).
  const std::vector<Choice>& guarded() {
    // A generator listed here must emit exactly one instruction after its set-up, and emit it
    // last, because it_block() inserts the IT directly before the last one. Groups such as
    // exclusive() or table_branch() therefore do not belong here.
    static const std::vector<Choice> c = {
        {&Impl::shift_imm16, 2},     {&Impl::add_sub_reg16, 2},   {&Impl::add_sub_imm3, 2},
        {&Impl::imm8_ops16, 3},      {&Impl::data_proc16, 4},     {&Impl::high_regs16, 2},
        {&Impl::extend16, 1},        {&Impl::reverse16, 1},       {&Impl::literal16, 1},
        {&Impl::load_store_reg16, 1}, {&Impl::load_store_imm16, 1}, {&Impl::load_store_sp16, 1},
        {&Impl::adr_add_sp16, 1},    {&Impl::mod_imm32, 3},       {&Impl::plain_imm32, 1},
        {&Impl::movw_movt, 1},       {&Impl::shifted_reg32, 3},   {&Impl::shift_by_reg32, 1},
        {&Impl::extend32, 1},        {&Impl::bit_field, 1},       {&Impl::saturate, 1},
        {&Impl::reverse_clz32, 1},   {&Impl::multiply, 1},        {&Impl::long_multiply, 1},
        {&Impl::divide, 1},          {&Impl::load_store_imm12, 1}, {&Impl::load_store_imm8, 1},
        {&Impl::load_store_reg32, 1}, {&Impl::ldrd_strd, 1},      {&Impl::mrs_msr, 1},
        {&Impl::nop16, 1},
    };
    return c;
  }
  // Slots after the first cannot set registers up: the block would run the set-up conditionally.
  const std::vector<Choice>& guarded_later() {
    // The loads here are PC-relative and need no base register. shift_by_reg32() and divide()
    // check preamble_allowed themselves; a generator that called set_reg() unconditionally would
    // throw.
    static const std::vector<Choice> c = {
        {&Impl::shift_imm16, 2},  {&Impl::add_sub_reg16, 2}, {&Impl::add_sub_imm3, 2}, {&Impl::imm8_ops16, 3},
        {&Impl::data_proc16, 4},  {&Impl::high_regs16, 2},   {&Impl::extend16, 1},     {&Impl::reverse16, 1},
        {&Impl::adr_add_sp16, 1}, {&Impl::mod_imm32, 3},     {&Impl::plain_imm32, 1},  {&Impl::movw_movt, 1},
        {&Impl::shifted_reg32, 3}, {&Impl::shift_by_reg32, 1}, {&Impl::extend32, 1},   {&Impl::bit_field, 1},
        {&Impl::saturate, 1},     {&Impl::reverse_clz32, 1}, {&Impl::multiply, 1},     {&Impl::long_multiply, 1},
        {&Impl::divide, 1},       {&Impl::mrs_msr, 1},       {&Impl::literal16, 1},    {&Impl::literal32, 1},
    };
    return c;
  }

  void it_block() {
    unsigned count = 1 + below(4);
    unsigned first = below(15);
    unsigned mask = 0;
    for (unsigned k = 1; k < count; ++k) {
      bool then = first == 14 || below(2);  // AL allows no else
      // Each later slot gets the low bit of the condition for then, or its inverse for else, and a
      // final 1 marks the length. For EQ with three slots, else then then gives 8 | 0 | 2 = 0xA,
      // so the instruction is 0xBF0A.
      mask |= ((then ? first & 1 : ~first & 1) << (4 - k));
    }
    mask |= 1u << (4 - count);
    in_it = true;
    generate(guarded());
    // The first guarded instruction is the last one emitted; its set-up goes before the IT.
    Insn it;
    it.hw = {static_cast<std::uint16_t>(0xBF00 | (first << 4) | mask)};
    it.klass = kItBlock;
    it.count = 1 + count;
    item().insns.insert(item().insns.end() - 1, it);
    preamble_allowed = false;
    for (unsigned k = 1; k < count; ++k) {
      // The branch may only take the last slot. A block of one never gets one, as this loop does
      // not run for it.
      if (k == count - 1 && chance(15))
        branch_unconditional_last();
      else
        generate(guarded_later());
    }
    preamble_allowed = true;
    in_it = false;
  }

  const std::vector<Choice>& all() {
    // Larger weights go to the groups with many variants, IT blocks above all. What a Cortex-M3
    // lacks has weight 1, so it appears without crowding out the rest.
    static const std::vector<Choice> c = {
        {&Impl::shift_imm16, 3},     {&Impl::add_sub_reg16, 3},    {&Impl::add_sub_imm3, 3},
        {&Impl::imm8_ops16, 4},      {&Impl::data_proc16, 6},      {&Impl::high_regs16, 3},
        {&Impl::extend16, 2},        {&Impl::reverse16, 2},        {&Impl::literal16, 2},
        {&Impl::load_store_reg16, 3}, {&Impl::load_store_imm16, 3}, {&Impl::load_store_sp16, 2},
        {&Impl::adr_add_sp16, 2},    {&Impl::adjust_sp16, 2},      {&Impl::push_pop16, 3},
        {&Impl::ldm_stm16, 3},       {&Impl::cbz, 2},              {&Impl::branch_cond16, 3},
        {&Impl::branch16, 2},        {&Impl::branch_exchange, 2},  {&Impl::hints, 1},
        {&Impl::it_block, 8},        {&Impl::mod_imm32, 6},        {&Impl::plain_imm32, 2},
        {&Impl::movw_movt, 2},       {&Impl::shifted_reg32, 6},    {&Impl::shift_by_reg32, 3},
        {&Impl::extend32, 2},        {&Impl::bit_field, 3},        {&Impl::saturate, 3},
        {&Impl::reverse_clz32, 2},   {&Impl::multiply, 3},         {&Impl::long_multiply, 3},
        {&Impl::divide, 3},          {&Impl::load_store_imm12, 3}, {&Impl::load_store_imm8, 4},
        {&Impl::load_store_reg32, 3}, {&Impl::literal32, 2},       {&Impl::ldrd_strd, 3},
        {&Impl::ldm_stm32, 3},       {&Impl::push_pop32, 2},       {&Impl::exclusive, 3},
        {&Impl::table_branch, 2},    {&Impl::branch32, 3},         {&Impl::mrs_msr, 2},
        {&Impl::pop_pc, 2},          {&Impl::sp_pc_operands, 3},   {&Impl::dsp_saturating, 1},   {&Impl::dsp_parallel, 1},
        {&Impl::dsp_multiply, 1},    {&Impl::dsp_long_multiply, 1}, {&Impl::dsp_extend, 1},
        {&Impl::dsp_pack_select, 1}, {&Impl::v8m_test_target, 1},  {&Impl::v8m_acquire_release, 1},
    };
    return c;
  }

  // ---- layout: addresses, then branch targets and literal offsets ----
  std::uint32_t end = 0;
  std::vector<std::uint32_t> item_start;

  void lay_out() {
    std::uint32_t address = L.code_base;
    for (Item& it : items) {
      // item_start gets one entry per item plus the end of the code, so even the last item has
      // somewhere to branch. Instruction sizes are final from here on, because every later offset
      // depends on these addresses.
      item_start.push_back(address);
      for (Insn& i : it.insns) {
        i.address = address;
        address += 2 * std::uint32_t(i.hw.size());
      }
    }
    end = address;
    item_start.push_back(end);
  }

  // A forward target (an item start after `item`, or the end) whose offset
  // from `from` lies in [lo, hi]; nothing when none does.
  std::optional<std::uint32_t> target(std::size_t item_index, std::uint32_t from, std::int32_t lo_, std::int32_t hi) {
    std::vector<std::uint32_t> ok;
    // Starting after the current item is what keeps control moving forward. The distance is
    // computed modulo 2^32 and then read as signed, so a target just before the PC value counts as
    // negative.
    for (std::size_t j = item_index + 1; j < item_start.size(); ++j) {
      std::int32_t off = std::int32_t(item_start[j] - from);
      if (off >= lo_ && off <= hi) ok.push_back(item_start[j]);
    }
    if (ok.empty()) return std::nullopt;
    return ok[below(unsigned(ok.size()))];
  }

  void resolve(std::size_t item_index, Item& it, Insn& i) {
    // In Thumb state the PC reads as the instruction's address plus 4, and branch offsets count
    // from there.
    std::uint32_t pc = i.address + 4;
    switch (i.fix.kind) {
      case Fixup::None: return;
      case Fixup::BranchCond16: {
        // target() always finds something: this branch ends its item, so the next item starts at
        // offset -2, well in range. The same holds for the 16-bit unconditional branch below.
        std::int32_t off = std::int32_t(*target(item_index, pc, -256, 254) - pc);
        i.hw[0] |= (off >> 1) & 0xFF;
        return;
      }
      case Fixup::Branch16: {
        std::int32_t off = std::int32_t(*target(item_index, pc, -2048, 2046) - pc);
        i.hw[0] |= (off >> 1) & 0x7FF;
        return;
      }
      case Fixup::Cbz: {
        // CBZ cannot go backwards, and the next item at offset -2 already counts as that. It needs
        // an item start at least 4 bytes after it, which the last item never has.
        auto t = target(item_index, pc, 0, 126);
        if (!t) {  // nothing reachable forward: keep the size, lose the branch
          i.hw[0] = 0xBF00;
          i.klass = kHints;
          return;
        }
        std::uint32_t off = *t - pc;
        // An offset of 70 gives 1 for bit 6 and 3 for bits 5 to 1, which sets 0x218 in the
        // halfword.
        i.hw[0] |= ((off >> 6) & 1) << 9 | ((off >> 1) & 0x1F) << 3;
        return;
      }
      case Fixup::BranchCond32: {
        std::uint32_t off = *target(item_index, pc, -(1 << 20), (1 << 20) - 2) - pc;
        i.hw[0] |= ((off >> 20) & 1) << 10 | ((off >> 12) & 0x3F);
        // In the conditional form offset bits 18 and 19 are stored as they are, unlike in the
        // unconditional form below.
        i.hw[1] |= ((off >> 18) & 1) << 13 | ((off >> 19) & 1) << 11 | ((off >> 1) & 0x7FF);
        return;
      }
      case Fixup::Branch32:
      case Fixup::BranchLink: {
        std::uint32_t off = *target(item_index, pc, -(1 << 24), (1 << 24) - 2) - pc;
        std::uint32_t s = (off >> 24) & 1, i1 = (off >> 23) & 1, i2 = (off >> 22) & 1;
        // J1 and J2 hold the inverse of the offset bit XOR the sign. For an offset of 8 both are
        // 1, so a B.W becomes 0xF004 0xB800 in the field layout only when bit 14 is set, not here:
        // bits 11 to 1 hold the 4 and give 0xF000 0xB804.
        std::uint32_t j1 = (~(i1 ^ s)) & 1, j2 = (~(i2 ^ s)) & 1;
        i.hw[0] |= s << 10 | ((off >> 12) & 0x3FF);
        i.hw[1] |= j1 << 13 | j2 << 11 | ((off >> 1) & 0x7FF);
        return;
      }
      case Fixup::Address: {
        std::uint32_t t = *target(item_index, pc, -0x7FFFFFFF, 0x7FFFFFFF) | (i.fix.thumb ? 1 : 0);
        Insn& lo_insn = it.insns[i.fix.movw];
        Insn& hi_insn = it.insns[i.fix.movt];
        // The register is read back from the placeholder's Rd field. The rewritten pair has the
        // same length, so no address moves.
        unsigned reg = (lo_insn.hw[1] >> 8) & 15;
        std::uint32_t w = movw_or_movt(false, reg, t);
        lo_insn.hw = {std::uint16_t(w >> 16), std::uint16_t(w)};
        w = movw_or_movt(true, reg, t >> 16);
        hi_insn.hw = {std::uint16_t(w >> 16), std::uint16_t(w)};
        return;
      }
      case Fixup::TableByte:
      case Fixup::TableHalf: {
        // i is the table itself. It directly follows the 4-byte TBB or TBH, so its address equals
        // the PC value the branch adds its offset to.
        std::uint32_t base = i.address;  // the branch: the table follows it
        std::uint32_t from = base;       // offsets count from the TBB/TBH's PC, 4 bytes before the table
        bool half = i.fix.kind == Fixup::TableHalf;
        for (unsigned e = 0; e < i.fix.entries; ++e) {
          // Entries count halfwords: a target 12 bytes past the table start is stored as 6. A byte
          // entry reaches at most 255 halfwords, which is the 0x1FE limit.
          std::uint32_t off = (*target(item_index, from, 0, half ? 0x1FFFE : 0x1FE) - from) / 2;
          if (half)
            i.hw[e] = std::uint16_t(off);
          else
            i.hw[e / 2] |= std::uint16_t(off << (8 * (e % 2)));
        }
        return;
      }
      case Fixup::Literal16: {
        std::uint32_t base = pc & ~3u;
        // Number of whole words between the aligned PC and the last word of the code window. The
        // cap keeps the load inside that window; what it reads there may be code or filler.
        std::uint32_t room = (L.code_base + L.code_size - 4 - base) / 4;
        i.hw[0] |= below(std::min<std::uint32_t>(256, room + 1));
        return;
      }
      case Fixup::Literal32: {
        std::uint32_t base = pc & ~3u;
        bool up = below(2);
        // The offset is limited on whichever side it points to, leaving room for the bytes read
        // when it goes up. Bit 7 of the first halfword selects adding the offset.
        std::uint32_t room = up ? L.code_base + L.code_size - i.fix.size - base : base - L.code_base;
        std::uint32_t imm12 = below(std::min<std::uint32_t>(4096, room + 1));
        if (up) i.hw[0] |= 0x80;
        i.hw[1] |= imm12;
        return;
      }
    }
  }
};

Generator::Generator(std::uint64_t seed, CaseLayout layout) : layout_(layout), rng_(seed) {}

void Generator::fill(std::vector<std::uint8_t>& bytes) {
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(rng_());
}

TestCase Generator::next() {
  Impl g(rng_, layout_);
  unsigned count = 1 + g.below(10);
  for (unsigned k = 0; k < count; ++k) {
    g.items.emplace_back();
    g.generate(g.all());
  }
  // All items must exist before the layout, and the layout must be complete before any fixup,
  // because targets lie in later items.
  g.lay_out();
  for (std::size_t n = 0; n < g.items.size(); ++n)
    for (Insn& i : g.items[n].insns) g.resolve(n, g.items[n], i);

  TestCase c;
  c.end = g.end;
  // Data processing and loads/stores without set-up may be the last
  // instruction of an IT block; branches, set-up and what a Cortex-M3 lacks
  // may not or would test nothing.
  static const std::vector<int> guardable = {kShiftImm16, kAddSubReg16, kAddSubImm3, kImm8Ops16, kDataProc16,
                                             kHighRegs16, kExtend16, kReverse16, kLiteral16, kLoadStoreSp16,
                                             kAdrAddSp16, kModImm32, kPlainImm32, kShiftedReg32, kExtend32,
                                             kBitField, kSaturate, kReverseClz32, kMultiply, kLongMultiply,
                                             kMrsMsr, kLiteral32};
  // Looks at the first instruction actually emitted, so an item that opens with MOVW set-up is
  // ruled out even if the instruction it prepares would qualify.
  int first = g.items[0].insns[0].klass;
  c.may_start_in_it_block = std::find(guardable.begin(), guardable.end(), first) != guardable.end();
  c.uses_exclusive = g.uses_exclusive;
  for (const Item& it : g.items)
    for (const Insn& i : it.insns) {
      c.code.insert(c.code.end(), i.hw.begin(), i.hw.end());
      // Guarded instructions and tables are in the code but not in this map, which lists only
      // addresses where a step can begin.
      if (i.step_start && i.klass >= 0) c.at[i.address] = GeneratedInstruction{i.klass, i.count, i.unaligned};
    }
  vary(c);
  return c;
}

void Generator::vary(TestCase& c) {
  Impl g(rng_, layout_);
  for (unsigned r = 0; r < 13; ++r) c.initial.r[r] = g.value();
  c.initial.r[14] = g.value();
  // SP mid-window: pushes, pops and SP-relative offsets of one case stay inside.
  c.initial.r[13] = layout_.data_base + layout_.data_size / 2 - 0x400 + 8 * g.below(0x100);
  c.initial.r[15] = layout_.code_base;
  c.initial.apsr = g.u32() & kApsrMask;
  // Now and then the last instruction of an IT block, of any condition.
  c.initial.itstate = c.may_start_in_it_block && g.chance(15) ? std::uint8_t(g.below(14) << 4 | 0x8) : 0;
}

}  // namespace kestrel::lockstep
