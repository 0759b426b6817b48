// The pre-decoded form of one Thumb instruction, as the ARMv7-M engine caches
// it per halfword address: every field the execution needs, extracted once.
#pragma once

#include <cstdint>

namespace kestrel::sim::armv7m {

// The sixteen data-processing operations that share the shifter operand.
#define KESTREL_ARMV7M_DP_OPS(X) \
  X(And) X(Bic) X(Orr) X(Orn) X(Eor) X(Mov) X(Mvn) X(Tst) X(Teq) X(Add) X(Adc) X(Sub) X(Sbc) X(Rsb) X(Cmp) X(Cmn)

// Each data-processing operation in three operand forms: I an immediate
// (`imm`), R a plain register (`rm`), S a register shifted by a constant
// (`rm`, `shift_type`, `shift_n`).
#define KESTREL_ARMV7M_DP_ENUM(name) name##I, name##R, name##S,

// clang-format off
enum class Op : std::uint8_t {
  Undecoded = 0,   // not decoded yet (the cache starts zeroed)
  Undefined,       // UsageFault UNDEFINSTR
  NoCoprocessor,   // UsageFault NOCP
  FetchFault,      // the instruction runs past executable memory; `imm`: the address that fails
  Break,           // a debugger break here; the instruction itself is `alt`
  BranchToSelf,    // "b ."
  KESTREL_ARMV7M_DP_OPS(KESTREL_ARMV7M_DP_ENUM)
  MovShiftReg,     // rd = shift(rm, shift_type, ra & 0xFF)
  Movt,
  AddPc,           // add pc, rm (a branch)
  MovPc,           // mov pc, rm (a branch)
  Mul, Mla, Mls, Smull, Umull, Smlal, Umlal, Sdiv, Udiv,
  Bfi, Sbfx, Ubfx, Ssat, Usat,
  Clz, Rbit, Rev, Rev16, Revsh, Sxtb, Sxth, Uxtb, Uxth,
  // Single loads and stores. I: [rn, #imm] (imm signed), Pre: [rn, #imm]!,
  // Post: [rn], #imm, Reg: [rn, rm, lsl #shift_n]. Literal loads use I with
  // rn = kZeroReg and the absolute address in imm.
  LdrI, LdrPre, LdrPost, LdrReg,
  LdrhI, LdrhPre, LdrhPost, LdrhReg,
  LdrshI, LdrshPre, LdrshPost, LdrshReg,
  LdrbI, LdrbPre, LdrbPost, LdrbReg,
  LdrsbI, LdrsbPre, LdrsbPost, LdrsbReg,
  StrI, StrPre, StrPost, StrReg,
  StrhI, StrhPre, StrhPost, StrhReg,
  StrbI, StrbPre, StrbPost, StrbReg,
  LdrPc,           // a word load into the PC; `shift_type` holds the addressing form (an AddrMode)
  Ldrd, Strd,      // rd = Rt, ra = Rt2; `shift_type` holds the AddrMode
  Ldm, Stm,        // `imm` the register list; flags kDecrementBefore, kWriteback
  Ldrex, Ldrexb, Ldrexh, Strex, Strexb, Strexh, Clrex,
  Tbb, Tbh,
  B,               // `imm` the target, `cond` (14: always)
  Bl, Bx, Blx, Cbz, Cbnz,
  It, Nop, Wait, Svc, Bkpt, Cps, Mrs, Msr,
  Count
};
// clang-format on
#undef KESTREL_ARMV7M_DP_ENUM

// Index of each data-processing operation, in the order of the X-macro.
enum DpIndex : unsigned {
#define KESTREL_ARMV7M_DP_INDEX(name) k##name,
  KESTREL_ARMV7M_DP_OPS(KESTREL_ARMV7M_DP_INDEX)
#undef KESTREL_ARMV7M_DP_INDEX
};

enum AddrMode : std::uint8_t { kOffset, kPreIndexed, kPostIndexed, kRegister };

// Insn::flags
enum : std::uint8_t {
  kSetFlags = 1 << 0,           // updates APSR
  kSetFlagsOutsideIt = 1 << 1,  // a 16-bit form that updates APSR only outside an IT block
  kOwnCondition = 1 << 2,       // not conditioned by an enclosing IT block (IT, BKPT, CBZ, B<c>)
  kEndsRun = 1 << 3,            // may change the PC or needs a fresh look at the system afterwards
  kDecrementBefore = 1 << 4,    // LDM/STM
  kWriteback = 1 << 5,          // LDM/STM
  kImmCarry = 1 << 6,           // a flag-setting logical operation takes C from bit 31 of its rotated immediate
};

// Register index that always reads zero: the base of literal loads.
constexpr unsigned kZeroReg = 16;

struct Insn {
  Op op;
  std::uint8_t size;  // 2 or 4 bytes
  std::uint8_t run;   // instructions of straight-line code from this one, itself included
  std::uint8_t flags;
  std::uint8_t rd, rn, rm, ra;
  std::uint8_t shift_type;  // SRType for the shifter; AddrMode for LdrPc/Ldrd/Strd; CPS/hint details
  std::uint8_t shift_n;     // shift amount; lsb for bit fields; rotation for extends; SYSm for MRS/MSR
  std::uint8_t cond;        // B<c>; width-1 for bit fields; saturation bound for SSAT/USAT
  Op alt;                   // the real operation under a Break
  std::uint32_t imm;
  // Filled by the engine when it caches the entry: the fixed cycles under
  // the cycle model and which variable parts execution adds (a Timing).
  std::uint8_t cycles;
  std::uint8_t timing;
};
static_assert(sizeof(Insn) == 20, "keep the decoded form compact");

// Insn::timing: what the cycle model adds to an entry's fixed cycles when it runs.
enum Timing : std::uint8_t {
  kTimingPlain,      // never branches, no variable part: the fixed cycles alone
  kTimingFixed,      // a branch refill, flash wait states or early termination may add to it
  kTimingLoad,       // a single load: pipelines after a single load unless it depends on it
  kTimingStore,      // a single store: the same, and nothing pipelines after it
  kTimingIt,         // folds onto the 16-bit instruction before it
};

enum SRType : std::uint8_t { kLsl, kLsr, kAsr, kRor, kRrx };

// Decodes the instruction whose first halfword is `hw1` (and `hw2` the one
// after it, used only by 32-bit encodings) at `address`. Leaves `run` at 0.
Insn decode(std::uint32_t address, std::uint16_t hw1, std::uint16_t hw2);

inline bool is_32bit(std::uint16_t hw1) { return (hw1 >> 11) >= 0x1D; }

}  // namespace kestrel::sim::armv7m
