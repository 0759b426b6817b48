// Thumb and Thumb-2 decoding for the ARMv7-M base instruction set as the
// Cortex-M3 implements it: no DSP extension, no floating point, nothing from
// ARMv8-M. Encodings the architecture calls UNPREDICTABLE because of their
// register choices (PC or SP where neither is allowed, a zero register list,
// an inverted bit field) decode as UNDEFINED, a deterministic choice that
// makes them fault visibly instead of doing something arbitrary.
#include "sim/cpu/armv7m/insn.h"

namespace kestrel::sim::armv7m {

namespace {

using Dp = DpIndex;

// The enumerator values 0, 1 and 2 are added to an opcode in dp_op, so their order must match the
// order of the three ops each operation has in Op.
enum Form : unsigned { kImm, kReg, kShifted };

// Computes the op instead of looking it up: three consecutive ops per operation, starting at AndI.
// With dp = 2 and kShifted the result lies 3 * 2 + 2 = 8 places after AndI. Reordering either
// DpIndex or that part of Op breaks every data-processing decode.
Op dp_op(Dp dp, Form form) { return static_cast<Op>(static_cast<unsigned>(Op::AndI) + 3 * dp + form); }

// Everything starts at zero except cond, where 14 is the architecture's "always". Saturation and
// bit-field ops later overwrite cond with a width, so it is a condition only for ops that treat it
// as one.
Insn make(Op op, unsigned size) {
  Insn i{};
  i.op = op;
  i.size = static_cast<std::uint8_t>(size);
  i.cond = 14;
  return i;
}

Insn undefined(unsigned size) { return make(Op::Undefined, size); }

// Neither SP nor PC (the architecture's BadReg).
bool bad_reg(unsigned r) { return r == 13 || r == 15; }

// Flipping the sign bit and subtracting it again copies it upwards. For bits = 9, 0x1FC becomes
// 0xFC, then 0xFC - 0x100 = -4. The value must have nothing set above the given width, or the
// result is wrong.
std::uint32_t sign_extend(std::uint32_t value, unsigned bits) {
  std::uint32_t m = 1u << (bits - 1);
  return (value ^ m) - m;
}

// PC-relative addresses count from the word-aligned PC: an instruction at 0x1002 reads PC as
// 0x1006 and its literal base is 0x1004.
std::uint32_t align4(std::uint32_t v) { return v & ~3u; }

// DecodeImmShift: the shift an instruction's type and imm5 fields describe.
void set_imm_shift(Insn& i, unsigned type, unsigned imm5) {
  // LSL is the one type for which imm5 = 0 really means no shift; dp_shifted relies on the 0 being
  // kept to recognise a plain register operand.
  if (type == kLsl) {
    i.shift_type = kLsl;
    i.shift_n = static_cast<std::uint8_t>(imm5);
  } else if (type == kRor && imm5 == 0) {
    // ROR #0 is the encoding of RRX, a rotate by one place through the carry flag.
    i.shift_type = kRrx;
    i.shift_n = 1;
  } else {
    i.shift_type = static_cast<std::uint8_t>(type);
    // A 5-bit field cannot hold 32, so LSR and ASR encode that amount as 0.
    i.shift_n = static_cast<std::uint8_t>(imm5 == 0 ? 32 : imm5);
  }
}

Insn dp_insn(Dp dp, Form form, unsigned rd, unsigned rn, unsigned size) {
  Insn i = make(dp_op(dp, form), size);
  i.rd = static_cast<std::uint8_t>(rd);
  i.rn = static_cast<std::uint8_t>(rn);
  return i;
}

// Register-form data processing with an optional constant shift of rm.
Insn dp_shifted(Dp dp, unsigned rd, unsigned rn, unsigned rm, unsigned type, unsigned imm5, unsigned size) {
  // The shift is resolved into a scratch instruction first, because the form, and with it the op,
  // depends on the outcome. LSL #0 gives kReg, while LSR with imm5 = 0 has become a shift by 32
  // and stays kShifted.
  Insn probe{};
  set_imm_shift(probe, type, imm5);
  bool plain = probe.shift_type == kLsl && probe.shift_n == 0;
  Insn i = dp_insn(dp, plain ? kReg : kShifted, rd, rn, size);
  i.rm = static_cast<std::uint8_t>(rm);
  i.shift_type = probe.shift_type;
  i.shift_n = probe.shift_n;
  return i;
}

Insn dp_imm(Dp dp, unsigned rd, unsigned rn, std::uint32_t imm, unsigned size) {
  Insn i = dp_insn(dp, kImm, rd, rn, size);
  i.imm = imm;
  return i;
}

// Single loads and stores: kind is the first op of a group of four (I, Pre, Post, Reg).
Insn mem(Op first, AddrMode mode, unsigned rt, unsigned rn, std::int32_t offset, unsigned size) {
  // AddrMode is used as a distance from the group's first op, so its values must follow the same
  // order as the ops in each group.
  Insn i = make(static_cast<Op>(static_cast<unsigned>(first) + mode), size);
  // The transferred register goes in rd for stores too, although a store only reads it.
  i.rd = static_cast<std::uint8_t>(rt);
  i.rn = static_cast<std::uint8_t>(rn);
  // Negative offsets are kept in two's complement: -4 is stored as 0xFFFFFFFC, and adding it
  // modulo 2^32 subtracts 4.
  i.imm = static_cast<std::uint32_t>(offset);
  return i;
}

// The index register goes in rm and its left shift in shift_n; imm stays 0 in this form.
Insn mem_reg(Op first, unsigned rt, unsigned rn, unsigned rm, unsigned shift, unsigned size) {
  Insn i = mem(first, kRegister, rt, rn, 0, size);
  i.rm = static_cast<std::uint8_t>(rm);
  i.shift_n = static_cast<std::uint8_t>(shift);
  return i;
}

// Bit n of the list stands for register n. The 16-bit PUSH, POP, STM and LDM and their 32-bit
// forms all end here, so the empty-list rule is applied in one place.
Insn multiple(Op op, unsigned rn, std::uint32_t list, bool decrement_before, bool writeback, unsigned size) {
  if (list == 0) return undefined(size);
  Insn i = make(op, size);
  i.rn = static_cast<std::uint8_t>(rn);
  i.imm = list;
  if (decrement_before) i.flags |= kDecrementBefore;
  if (writeback) i.flags |= kWriteback;
  return i;
}

Insn branch(Op op, std::uint32_t target, unsigned cond, unsigned size) {
  Insn i = make(op, size);
  i.imm = target;
  i.cond = static_cast<std::uint8_t>(cond);
  return i;
}

// ---------------------------------------------------------------- 16-bit

Insn decode_misc16(std::uint32_t pc, std::uint16_t hw) {
  unsigned lo3 = hw & 7, mid3 = (hw >> 3) & 7;
  if ((hw & 0xFF00) == 0xB000) {  // ADD/SUB SP, SP, #imm7*4
    // Bit 7 selects subtraction. No flag marker is added, because adjusting SP leaves the
    // condition flags alone.
    Insn i = dp_imm(hw & 0x80 ? kSub : kAdd, 13, 13, (hw & 0x7F) * 4u, 2);
    return i;
  }
  // The mask leaves out bit 11, which tells CBNZ from CBZ, and bit 9, which is the top bit of the
  // offset.
  if ((hw & 0xF500) == 0xB100) {  // CBZ, CBNZ
    // The offset is unsigned, 0 to 126, so these branches only go forward. 0xB108 has imm5 = 1 and
    // bit 9 clear, which gives offset 2 and a target of pc + 6.
    std::uint32_t offset = ((hw >> 3) & 0x1F) * 2u + ((hw >> 9) & 1) * 64u;
    Insn i = branch(hw & 0x0800 ? Op::Cbnz : Op::Cbz, pc + 4 + offset, 14, 2);
    i.rn = static_cast<std::uint8_t>(lo3);
    // The decision comes from comparing rn with zero, not from the flags, so cond stays 14 and
    // this marker tells the two kinds of condition apart.
    i.flags |= kOwnCondition;
    return i;
  }
  if ((hw & 0xFF00) == 0xB200) {  // SXTH, SXTB, UXTH, UXTB
    static constexpr Op kExtends[] = {Op::Sxth, Op::Sxtb, Op::Uxth, Op::Uxtb};
    Insn i = make(kExtends[(hw >> 6) & 3], 2);
    i.rd = static_cast<std::uint8_t>(lo3);
    i.rm = static_cast<std::uint8_t>(mid3);
    return i;
  }
  // Bit 8 stands for LR and moves to list bit 14: 0xB510 gives the list 0x4010, which is r4 and
  // LR.
  if ((hw & 0xFE00) == 0xB400)  // PUSH
    return multiple(Op::Stm, 13, (hw & 0xFF) | ((hw & 0x100) << 6), true, true, 2);
  // Here bit 8 stands for PC and moves to list bit 15: 0xBD10 gives 0x8010, r4 and PC. ends_run
  // tests that same bit to see that the load branches.
  if ((hw & 0xFE00) == 0xBC00)  // POP
    return multiple(Op::Ldm, 13, (hw & 0xFF) | ((hw & 0x100) << 7), false, true, 2);
  if ((hw & 0xFFEC) == 0xB660) {  // CPS
    Insn i = make(Op::Cps, 2);
    // CPS has no shift, so shift_type is free to carry the enable or disable bit.
    i.shift_type = (hw >> 4) & 1;  // 1: disable
    i.imm = hw & 3;                // bit 1: PRIMASK, bit 0: FAULTMASK
    return i;
  }
  if ((hw & 0xFF00) == 0xBA00) {  // REV, REV16, REVSH
    // Indexed by bits 7:6; the third slot has no instruction in ARMv7-M and is turned away below.
    static constexpr Op kReverses[] = {Op::Rev, Op::Rev16, Op::Undefined, Op::Revsh};
    Op op = kReverses[(hw >> 6) & 3];
    if (op == Op::Undefined) return undefined(2);
    Insn i = make(op, 2);
    i.rd = static_cast<std::uint8_t>(lo3);
    i.rm = static_cast<std::uint8_t>(mid3);
    return i;
  }
  if ((hw & 0xFF00) == 0xBE00) {  // BKPT
    Insn i = make(Op::Bkpt, 2);
    i.imm = hw & 0xFF;
    // A breakpoint is taken even when the surrounding IT block's condition fails, so it must not
    // be skipped like an ordinary instruction.
    i.flags |= kOwnCondition;
    return i;
  }
  if ((hw & 0xFF00) == 0xBF00) {
    // A nonzero low nibble is the IT mask; a zero one makes the halfword a hint. Condition and
    // mask stay packed in imm, so 0xBF08 (IT EQ) gives imm = 0x08.
    if (hw & 0xF) {  // IT
      Insn i = make(Op::It, 2);
      i.imm = hw & 0xFF;
      i.flags |= kOwnCondition;
      return i;
    }
    unsigned hint = (hw >> 4) & 0xF;  // NOP, YIELD, WFE, WFI, SEV; the rest execute as NOP
    return make(hint == 2 || hint == 3 ? Op::Wait : Op::Nop, 2);
  }
  return undefined(2);
}

Insn decode16(std::uint32_t pc, std::uint16_t hw) {
  unsigned lo3 = hw & 7, mid3 = (hw >> 3) & 7, hi3 = (hw >> 6) & 7, r8 = (hw >> 8) & 7;
  // In Thumb state an instruction reads PC as its own address plus 4, for 16-bit encodings as
  // well.
  std::uint32_t pc_value = pc + 4;
  switch (hw >> 12) {
    case 0x0:
    case 0x1: {
      unsigned op = (hw >> 11) & 3;
      // The opcode bits are handed on as the shift type, which works only while kLsl, kLsr and
      // kAsr are 0, 1 and 2.
      if (op < 3) {  // LSL, LSR, ASR #imm5; LSL #0 is MOVS
        Insn i = dp_shifted(kMov, lo3, 0, mid3, op, (hw >> 6) & 0x1F, 2);
        // These 16-bit encodings have no S bit: they set the flags outside an IT block and leave
        // them alone inside one. The decoder is not told whether it is inside a block, so the
        // marker leaves that choice to execution.
        i.flags |= kSetFlagsOutsideIt;
        return i;
      }
      Insn i{};
      switch ((hw >> 9) & 3) {
        case 0: i = dp_shifted(kAdd, lo3, mid3, hi3, kLsl, 0, 2); break;
        case 1: i = dp_shifted(kSub, lo3, mid3, hi3, kLsl, 0, 2); break;
        // In this and the next case the field that held Rm is a 3-bit immediate, 0 to 7.
        case 2: i = dp_imm(kAdd, lo3, mid3, hi3, 2); break;
        default: i = dp_imm(kSub, lo3, mid3, hi3, 2); break;
      }
      i.flags |= kSetFlagsOutsideIt;
      return i;
    }
    case 0x2:
    case 0x3: {  // MOV, CMP, ADD, SUB #imm8
      static constexpr Dp kOps[] = {kMov, kCmp, kAdd, kSub};
      Dp dp = kOps[(hw >> 11) & 3];
      Insn i = dp_imm(dp, r8, r8, hw & 0xFF, 2);
      // A comparison has no result but the flags, so it sets them inside an IT block too.
      i.flags |= dp == kCmp ? kSetFlags : kSetFlagsOutsideIt;
      return i;
    }
    case 0x4:
      if ((hw & 0xFC00) == 0x4000) {  // data processing on low registers
        unsigned opc = (hw >> 6) & 0xF;
        Insn i{};
        switch (opc) {
          case 0x2:
          case 0x3:
          case 0x4:
          case 0x7: {  // LSL, LSR, ASR, ROR by register
            // Indexed by the opcode itself; only entries 2, 3, 4 and 7 can be reached, and the
            // zeros are padding.
            static constexpr std::uint8_t kTypes[] = {0, 0, kLsl, kLsr, kAsr, 0, 0, kRor};
            i = make(Op::MovShiftReg, 2);
            // The value to shift is in rm and the register holding the count in ra.
            // decode_dp_register fills in the 32-bit form the same way.
            i.rd = i.rm = static_cast<std::uint8_t>(lo3);
            i.ra = static_cast<std::uint8_t>(mid3);
            i.shift_type = kTypes[opc];
            break;
          }
          case 0x9: i = dp_imm(kRsb, lo3, mid3, 0, 2); break;  // RSBS Rd, Rn, #0
          case 0xD:                                            // MULS Rdm, Rn, Rdm
            i = make(Op::Mul, 2);
            i.rd = i.rm = static_cast<std::uint8_t>(lo3);
            i.rn = static_cast<std::uint8_t>(mid3);
            break;
          case 0xF: i = dp_shifted(kMvn, lo3, 0, mid3, kLsl, 0, 2); break;
          default: {
            // The slots for opcodes 2, 3, 4, 7, 9, 0xD and 0xF are placeholders, since the cases
            // above take those opcodes.
            static constexpr Dp kOps[] = {kAnd, kEor, kMov, kMov, kMov, kAdc, kSbc, kMov,
                                          kTst, kRsb, kCmp, kCmn, kOrr, kMov, kBic, kMvn};
            i = dp_shifted(kOps[opc], lo3, lo3, mid3, kLsl, 0, 2);
          }
        }
        bool test = opc == 0x8 || opc == 0xA || opc == 0xB;
        i.flags |= test ? kSetFlags : kSetFlagsOutsideIt;
        return i;
      }
      if ((hw & 0xFC00) == 0x4400) {  // high registers and branch-exchange
        // Bit 7 is the top bit of Rdn, away from the other three: 0x4485 has bit 7 set and low
        // bits 5, which gives 8 + 5 = 13, so it is ADD SP, r0.
        unsigned rdn = (hw & 7) | ((hw >> 4) & 8), rm = (hw >> 3) & 0xF;
        switch ((hw >> 8) & 3) {
          case 0:
            // Writing PC is a branch, so it gets an op of its own that ends_run lists; a plain add
            // would let the run continue past it.
            if (rdn == 15) {
              Insn i = make(Op::AddPc, 2);
              i.rn = 15;
              i.rm = static_cast<std::uint8_t>(rm);
              return i;
            }
            // Unlike the low-register forms, ADD and MOV on high registers leave the flags
            // untouched in and out of IT blocks, so no flag marker is set.
            return dp_shifted(kAdd, rdn, rdn, rm, kLsl, 0, 2);
          case 1: {
            if (rdn == 15 || rm == 15) return undefined(2);
            Insn i = dp_shifted(kCmp, 0, rdn, rm, kLsl, 0, 2);
            i.flags |= kSetFlags;
            return i;
          }
          case 2:
            if (rdn == 15) {
              Insn i = make(Op::MovPc, 2);
              i.rm = static_cast<std::uint8_t>(rm);
              return i;
            }
            return dp_shifted(kMov, rdn, 0, rm, kLsl, 0, 2);
          default: {
            bool link = hw & 0x80;
            // The low three bits must be zero, and BLX may not take PC, while BX may. 0x4770
            // passes with rm = 14, which is BX LR.
            if ((hw & 7) != 0 || (link && rm == 15)) return undefined(2);
            Insn i = make(link ? Op::Blx : Op::Bx, 2);
            i.rm = static_cast<std::uint8_t>(rm);
            return i;
          }
        }
      }
      // LDR Rt, [PC, #imm8*4]
      return mem(Op::LdrI, kOffset, r8, kZeroReg, static_cast<std::int32_t>(align4(pc_value) + (hw & 0xFF) * 4u), 2);
    case 0x5: {  // register offset
      // The table names the first op of each group; mem_reg then steps to the register-offset
      // member.
      static constexpr Op kOps[] = {Op::StrI, Op::StrhI, Op::StrbI, Op::LdrsbI,
                                    Op::LdrI, Op::LdrhI, Op::LdrbI, Op::LdrshI};
      return mem_reg(kOps[(hw >> 9) & 7], lo3, mid3, hi3, 0, 2);
    }
    case 0x6:
    case 0x7: {  // STR/LDR(B) #imm5
      bool byte = hw & 0x1000, load = hw & 0x0800;
      // The immediate counts in units of the access size, so bytes reach offsets 0 to 31 and words
      // 0 to 124.
      unsigned imm = ((hw >> 6) & 0x1F) * (byte ? 1u : 4u);
      Op op = byte ? (load ? Op::LdrbI : Op::StrbI) : (load ? Op::LdrI : Op::StrI);
      return mem(op, kOffset, lo3, mid3, static_cast<std::int32_t>(imm), 2);
    }
    case 0x8:  // STRH/LDRH #imm5*2
      return mem(hw & 0x0800 ? Op::LdrhI : Op::StrhI, kOffset, lo3, mid3,
                 static_cast<std::int32_t>(((hw >> 6) & 0x1F) * 2u), 2);
    case 0x9:  // STR/LDR Rt, [SP, #imm8*4]
      return mem(hw & 0x0800 ? Op::LdrI : Op::StrI, kOffset, r8, 13, static_cast<std::int32_t>((hw & 0xFF) * 4u), 2);
    case 0xA:
      if (hw & 0x0800) return dp_imm(kAdd, r8, 13, (hw & 0xFF) * 4u, 2);   // ADD Rd, SP, #imm8*4
      // The address is already known here, so ADR becomes a MOV of a constant. A decoded
      // instruction is therefore valid only at the address it was decoded for.
      return dp_imm(kMov, r8, 0, align4(pc_value) + (hw & 0xFF) * 4u, 2);  // ADR
    case 0xB: return decode_misc16(pc, hw);
    case 0xC: {  // STMIA Rn!, LDMIA Rn(!)
      std::uint32_t list = hw & 0xFF;
      // Writeback happens only when the base is not itself loaded: 0xC806 loads r1 and r2 and
      // updates r0, while 0xC803 loads r0 and r1 and leaves r0 with the loaded value.
      if (hw & 0x0800) return multiple(Op::Ldm, r8, list, false, !((list >> r8) & 1), 2);
      return multiple(Op::Stm, r8, list, false, true, 2);
    }
    case 0xD: {
      unsigned cond = (hw >> 8) & 0xF;
      if (cond == 14) return undefined(2);  // UDF
      if (cond == 15) {
        Insn i = make(Op::Svc, 2);
        i.imm = hw & 0xFF;
        return i;
      }
      // The offset spans -256 to 254 bytes. 0xD0FE gives 0x1FC, which extends to -4 and so targets
      // the branch itself; being conditional, it still decodes as an ordinary B.
      Insn i = branch(Op::B, pc_value + sign_extend((hw & 0xFF) * 2u, 9), cond, 2);
      i.flags |= kOwnCondition;
      return i;
    }
    case 0xE:
      // The offset here is -4 from pc + 4, an unconditional jump to itself. It must be matched
      // before the general case, which would yield a plain B with the same target.
      if (hw == 0xE7FE) return branch(Op::BranchToSelf, pc, 14, 2);
      return branch(Op::B, pc_value + sign_extend((hw & 0x7FF) * 2u, 12), 14, 2);
    default: return undefined(2);
  }
}

// ---------------------------------------------------------------- 32-bit

// ThumbExpandImm_C: the modified immediate; sets kImmCarry when the rotation
// defines the shifter's carry out.
bool expand_imm(unsigned imm12, std::uint32_t& value, bool& carry_from_imm) {
  unsigned imm8 = imm12 & 0xFF;
  carry_from_imm = false;
  // With the top two bits clear, imm8 is repeated in a byte pattern instead of rotated: 0x1AB
  // expands to 0x00AB00AB. The repeating patterns reject imm8 = 0, which the architecture leaves
  // UNPREDICTABLE.
  if ((imm12 >> 10) == 0) {
    switch ((imm12 >> 8) & 3) {
      case 0: value = imm8; return true;
      case 1: value = imm8 * 0x00010001u; return imm8 != 0;
      case 2: value = imm8 * 0x01000100u; return imm8 != 0;
      default: value = imm8 * 0x01010101u; return imm8 != 0;
    }
  }
  // The leading 1 of the byte is implied, which frees bit 7 to be the lowest bit of the rotation.
  // 0x47F gives 0xFF rotated right by 8, or 0xFF000000. The rotation is at least 8 here, so
  // neither shift below reaches 32, which would be undefined in C++.
  std::uint32_t unrotated = 0x80 | (imm12 & 0x7F);
  unsigned rot = (imm12 >> 7) & 0x1F;
  value = (unrotated >> rot) | (unrotated << (32 - rot));
  carry_from_imm = true;
  return true;
}

// The operation of a data-processing opcode; the test forms (TST, TEQ, CMN,
// CMP) with Rd = PC and MOV/MVN with Rn = PC resolve here.
bool dp_opcode(unsigned opc, bool s, unsigned rd, unsigned rn, Dp& dp) {
  switch (opc) {
    // Only the flag-setting form with Rd = PC is a test. Without S it stays AND, and
    // dp_registers_ok then rejects PC as a destination.
    case 0x0: dp = rd == 15 && s ? kTst : kAnd; return true;
    case 0x1: dp = kBic; return true;
    case 0x2: dp = rn == 15 ? kMov : kOrr; return true;
    case 0x3: dp = rn == 15 ? kMvn : kOrn; return true;
    case 0x4: dp = rd == 15 && s ? kTeq : kEor; return true;
    case 0x8: dp = rd == 15 && s ? kCmn : kAdd; return true;
    case 0xA: dp = kAdc; return true;
    case 0xB: dp = kSbc; return true;
    case 0xD: dp = rd == 15 && s ? kCmp : kSub; return true;
    case 0xE: dp = kRsb; return true;
    default: return false;  // PKHBT/PKHTB (DSP) and unallocated
  }
}

bool is_test(Dp dp) { return dp == kTst || dp == kTeq || dp == kCmp || dp == kCmn; }

// Register checks shared by both data-processing encodings.
bool dp_registers_ok(Dp dp, unsigned rd, unsigned rn) {
  // MOV and MVN are recognised by Rn = PC in dp_opcode, so the check on Rn has to exempt them.
  bool uses_rn = dp != kMov && dp != kMvn;
  if (!is_test(dp) && rd == 15) return false;
  if (uses_rn && rn == 15) return false;
  return true;
}

Insn decode_dp_shifted(std::uint16_t hw1, std::uint16_t hw2) {
  unsigned rn = hw1 & 0xF, rd = (hw2 >> 8) & 0xF, rm = hw2 & 0xF;
  bool s = hw1 & 0x10;
  Dp dp;
  // dp has a value only once dp_opcode has returned true; the early return keeps it from being
  // read otherwise.
  if ((hw2 & 0x8000) || !dp_opcode((hw1 >> 5) & 0xF, s, rd, rn, dp)) return undefined(4);
  if (!dp_registers_ok(dp, rd, rn) || rm == 15) return undefined(4);
  // The shift amount is split into bits 14:12 and 7:6. For 0x1040 the parts are 4 and 1, a shift
  // by 5.
  unsigned imm5 = ((hw2 >> 10) & 0x1C) | ((hw2 >> 6) & 3);
  // The PC in a test's Rd field marks the test and is no destination, so 0 replaces it.
  Insn i = dp_shifted(dp, is_test(dp) ? 0 : rd, rn, rm, (hw2 >> 4) & 3, imm5, 4);
  if (s) i.flags |= kSetFlags;
  return i;
}

Insn decode_dp_modified_imm(std::uint16_t hw1, std::uint16_t hw2) {
  unsigned rn = hw1 & 0xF, rd = (hw2 >> 8) & 0xF;
  bool s = hw1 & 0x10;
  // Three pieces form the 12 bits: bit 10 of the first halfword on top, then bits 14:12 and 7:0 of
  // the second.
  unsigned imm12 = ((hw1 >> 10) & 1) << 11 | ((hw2 >> 12) & 7) << 8 | (hw2 & 0xFF);
  Dp dp;
  std::uint32_t value;
  bool carry_from_imm;
  if (!dp_opcode((hw1 >> 5) & 0xF, s, rd, rn, dp) || !expand_imm(imm12, value, carry_from_imm)) return undefined(4);
  if (!dp_registers_ok(dp, rd, rn)) return undefined(4);
  Insn i = dp_imm(dp, is_test(dp) ? 0 : rd, rn, value, 4);
  if (s) i.flags |= kSetFlags;
  // Only a rotated constant gives a new carry; for the repeated patterns and a plain imm8 the
  // logical operations keep the old C flag.
  if (carry_from_imm) i.flags |= kImmCarry;
  return i;
}

Insn decode_plain_imm(std::uint32_t pc, std::uint16_t hw1, std::uint16_t hw2) {
  unsigned rn = hw1 & 0xF, rd = (hw2 >> 8) & 0xF;
  // The fields lie as in the modified immediate, but here the 12 bits are used as they stand, 0 to
  // 4095, without expand_imm.
  unsigned imm12 = ((hw1 >> 10) & 1) << 11 | ((hw2 >> 12) & 7) << 8 | (hw2 & 0xFF);
  unsigned imm5 = ((hw2 >> 10) & 0x1C) | ((hw2 >> 6) & 3);  // imm3:imm2
  unsigned low5 = hw2 & 0x1F;
  std::uint32_t base = align4(pc + 4);
  if (rd == 15) return undefined(4);
  auto reg_op = [&](Op op) {
    Insn i = make(op, 4);
    i.rd = static_cast<std::uint8_t>(rd);
    i.rn = static_cast<std::uint8_t>(rn);
    return i;
  };
  switch ((hw1 >> 4) & 0x1F) {
    case 0x00:  // ADDW, ADR
      // With Rn = PC the sum is known now and becomes a constant: at address 0x1002 with imm12 = 8
      // it is 0x1004 + 8 = 0x100C.
      return rn == 15 ? dp_imm(kMov, rd, 0, base + imm12, 4) : dp_imm(kAdd, rd, rn, imm12, 4);
    case 0x0A:  // SUBW, ADR
      return rn == 15 ? dp_imm(kMov, rd, 0, base - imm12, 4) : dp_imm(kSub, rd, rn, imm12, 4);
    case 0x04:  // MOVW
      // The Rn field holds the top four bits of the 16-bit constant, not a register: 1 with imm12
      // = 0x234 makes 0x1234.
      return dp_imm(kMov, rd, 0, (rn << 12) | imm12, 4);
    case 0x0C: {  // MOVT
      Insn i = reg_op(Op::Movt);
      // The 16 bits are stored unshifted, although MOVT writes them to the upper half of Rd.
      i.imm = (rn << 12) | imm12;
      return i;
    }
    case 0x10:
    case 0x12:
    case 0x18:
    case 0x1A: {  // SSAT, USAT (the 16-bit lane forms belong to the DSP extension)
      bool asr = hw1 & 0x20, sign = !(hw1 & 0x80);
      // An arithmetic shift of 0 is where the 16-bit lane forms are encoded, so it cannot mean a
      // shift by 32 here.
      if ((asr && imm5 == 0) || rn == 15 || bad_reg(rn) || bad_reg(rd)) return undefined(4);
      Insn i = reg_op(sign ? Op::Ssat : Op::Usat);
      i.shift_type = asr ? kAsr : kLsl;
      i.shift_n = static_cast<std::uint8_t>(imm5);
      // cond carries the saturation width. The signed field holds the width minus one, so 7 means
      // 8 bits and the range is 1 to 32; the unsigned field is the width itself, 0 to 31.
      i.cond = static_cast<std::uint8_t>(sign ? low5 + 1 : low5);
      return i;
    }
    case 0x14:
    case 0x1C: {  // SBFX, UBFX
      // low5 is the width minus one, so the sum is the field's highest bit and may not pass 31.
      // Lowest bit 8 with width 8 gives 8 + 7 = 15.
      if (imm5 + low5 > 31 || bad_reg(rn) || bad_reg(rd)) return undefined(4);
      Insn i = reg_op(hw1 & 0x80 ? Op::Ubfx : Op::Sbfx);
      i.shift_n = static_cast<std::uint8_t>(imm5);
      i.cond = static_cast<std::uint8_t>(low5);
      return i;
    }
    case 0x16: {  // BFI, BFC
      if (low5 < imm5 || bad_reg(rd) || rn == 13) return undefined(4);
      Insn i = reg_op(Op::Bfi);
      // BFC is BFI with Rn = PC; reading the zero register instead lets one op serve both by
      // inserting zeros.
      if (rn == 15) i.rn = kZeroReg;
      i.shift_n = static_cast<std::uint8_t>(imm5);
      // The encoding gives the highest bit, but cond takes the width minus one, as for SBFX and
      // UBFX: bits 8 to 15 give 7.
      i.cond = static_cast<std::uint8_t>(low5 - imm5);
      return i;
    }
    default: return undefined(4);
  }
}

// MRS and MSR share this list of special register numbers; 4 and the range 10 to 15 name no
// register.
bool valid_sysm(unsigned sysm) { return sysm <= 3 || (sysm >= 5 && sysm <= 9) || (sysm >= 16 && sysm <= 20); }

Insn decode_branch_misc(std::uint32_t pc, std::uint16_t hw1, std::uint16_t hw2) {
  unsigned op = (hw1 >> 4) & 0x7F, op1 = (hw2 >> 12) & 7;
  std::uint32_t s = (hw1 >> 10) & 1, j1 = (hw2 >> 13) & 1, j2 = (hw2 >> 11) & 1;
  if ((op1 & 5) == 0) {
    // These three bits are the top of the condition field. All ones would mean condition 14 or 15,
    // and those encodings hold the system instructions instead, so the branch below has a real
    // condition.
    if ((op & 0x38) != 0x38) {  // B<c>.W
      // J2 sits above J1 here and both are used as they are, unlike in the unconditional branch
      // below. The reach is about 1 MB either way.
      std::uint32_t imm = s << 20 | j2 << 19 | j1 << 18 | (hw1 & 0x3Fu) << 12 | (hw2 & 0x7FFu) << 1;
      Insn i = branch(Op::B, pc + 4 + sign_extend(imm, 21), (hw1 >> 6) & 0xF, 4);
      i.flags |= kOwnCondition;
      return i;
    }
    switch (op) {
      case 0x38: {  // MSR
        unsigned rn = hw1 & 0xF, mask = (hw2 >> 10) & 3, sysm = hw2 & 0xFF;
        // Without the DSP extension the only valid mask writes the flags (APSR_nzcvq).
        if (bad_reg(rn) || !valid_sysm(sysm) || mask != 2 || (hw2 & 0x0300)) return undefined(4);
        Insn i = make(Op::Msr, 4);
        i.rn = static_cast<std::uint8_t>(rn);
        // The special register number travels in shift_n, for MRS as well.
        i.shift_n = static_cast<std::uint8_t>(sysm);
        return i;
      }
      case 0x3A:  // hints
        // Nonzero bits here belong to other instructions than the hints.
        if (hw2 & 0x0700) return undefined(4);
        return make((hw2 & 0xFF) == 2 || (hw2 & 0xFF) == 3 ? Op::Wait : Op::Nop, 4);
      case 0x3B:  // CLREX, DSB, DMB, ISB
        switch ((hw2 >> 4) & 0xF) {
          case 2: return make(Op::Clrex, 4);
          // Options 4, 5 and 6 are DSB, DMB and ISB, which all decode as NOP.
          case 4:
          case 5:
          case 6: return make(Op::Nop, 4);
          default: return undefined(4);
        }
      case 0x3E: {  // MRS
        unsigned rd = (hw2 >> 8) & 0xF, sysm = hw2 & 0xFF;
        if (bad_reg(rd) || !valid_sysm(sysm) || (hw1 & 0xF) != 0xF) return undefined(4);
        Insn i = make(Op::Mrs, 4);
        i.rd = static_cast<std::uint8_t>(rd);
        i.shift_n = static_cast<std::uint8_t>(sysm);
        return i;
      }
      default: return undefined(4);  // UDF.W, SMC, BXJ, exception return forms of A/R profiles
    }
  }
  if ((op1 & 5) == 4) return undefined(4);  // BLX (immediate): no ARM state on M profile
  // J1 and J2 are stored inverted relative to the sign, so short offsets have both set. 0xF000
  // 0xF802 has S = 0 and J1 = J2 = 1, so both bits become 0, the offset is 4 and the BL goes to pc
  // + 8.
  std::uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
  std::uint32_t imm = s << 24 | i1 << 23 | i2 << 22 | (hw1 & 0x3FFu) << 12 | (hw2 & 0x7FFu) << 1;
  // Bit 14 of the second halfword separates BL from B. Neither has a condition of its own, so
  // kOwnCondition stays clear and an IT block can still govern them.
  return branch(op1 & 4 ? Op::Bl : Op::B, pc + 4 + sign_extend(imm, 25), 14, 4);
}

Insn decode_multiple(std::uint16_t hw1, std::uint16_t hw2) {
  unsigned mode = (hw1 >> 7) & 3, rn = hw1 & 0xF;
  bool wback = hw1 & 0x20, load = hw1 & 0x10;
  // Mode 1 is increment after and mode 2 decrement before; the other two are no load or store
  // multiple on this profile.
  if ((mode != 1 && mode != 2) || rn == 15) return undefined(4);
  // A load may not list SP, nor LR and PC together; a store may list neither SP nor PC.
  if (load ? (hw2 & 0x2000) || (hw2 & 0xC000) == 0xC000 : (hw2 & 0xA000)) return undefined(4);
  // A loaded base wins over writeback, as for the 16-bit LDM.
  if (load && ((hw2 >> rn) & 1)) wback = false;
  return multiple(load ? Op::Ldm : Op::Stm, rn, hw2, mode == 2, wback, 4);
}

Insn decode_dual_exclusive(std::uint32_t pc, std::uint16_t hw1, std::uint16_t hw2) {
  unsigned op1 = (hw1 >> 7) & 3, op2 = (hw1 >> 4) & 3, rn = hw1 & 0xF;
  unsigned rt = hw2 >> 12, rt2 = (hw2 >> 8) & 0xF, low4 = hw2 & 0xF;
  std::uint32_t imm8x4 = (hw2 & 0xFFu) * 4;
  // rd is the register that gets a result: the status for a store, the loaded value for a load.
  // For loads rd and rm are thus the same.
  auto exclusive = [&](Op op, unsigned rd, std::uint32_t offset) {
    Insn i = make(op, 4);
    i.rd = static_cast<std::uint8_t>(rd);
    i.rm = static_cast<std::uint8_t>(rt);  // the transferred register
    i.rn = static_cast<std::uint8_t>(rn);
    i.imm = offset;
    return i;
  };
  if (op1 == 0 && op2 == 0) {  // STREX Rd, Rt, [Rn, #imm]
    // In STREX the rt2 field is the status register; it must differ from the base and the data, or
    // the status would overwrite one of them.
    if (bad_reg(rt2) || bad_reg(rt) || rn == 15 || rt2 == rn || rt2 == rt) return undefined(4);
    return exclusive(Op::Strex, rt2, imm8x4);
  }
  if (op1 == 0 && op2 == 1) {  // LDREX Rt, [Rn, #imm]
    if (bad_reg(rt) || rn == 15 || rt2 != 15) return undefined(4);
    return exclusive(Op::Ldrex, rt, imm8x4);
  }
  if (op1 == 1 && op2 == 0) {  // STREXB, STREXH
    unsigned op3 = (hw2 >> 4) & 0xF;
    if ((op3 != 4 && op3 != 5) || rt2 != 15 || bad_reg(low4) || bad_reg(rt) || rn == 15 || low4 == rn || low4 == rt)
      return undefined(4);
    return exclusive(op3 == 4 ? Op::Strexb : Op::Strexh, low4, 0);
  }
  if (op1 == 1 && op2 == 1) {
    unsigned op3 = (hw2 >> 4) & 0xF;
    if (op3 == 0 || op3 == 1) {  // TBB, TBH
      // PC is allowed as the base, which is the usual case of a table placed right after the
      // branch.
      if ((hw2 & 0xFF00) != 0xF000 || rn == 13 || bad_reg(low4)) return undefined(4);
      Insn i = make(op3 ? Op::Tbh : Op::Tbb, 4);
      i.rn = static_cast<std::uint8_t>(rn);
      i.rm = static_cast<std::uint8_t>(low4);
      return i;
    }
    if ((op3 == 4 || op3 == 5) && rt2 == 15 && low4 == 15 && !bad_reg(rt) && rn != 15)  // LDREXB, LDREXH
      return exclusive(op3 == 4 ? Op::Ldrexb : Op::Ldrexh, rt, 0);
    return undefined(4);
  }
  // LDRD, STRD
  bool p = hw1 & 0x100, u = hw1 & 0x80, w = hw1 & 0x20, load = hw1 & 0x10;
  // Storing one register twice is well defined, but loading two words into the same register is
  // not.
  if (bad_reg(rt) || bad_reg(rt2) || (load && rt == rt2)) return undefined(4);
  if (w && (rn == rt || rn == rt2 || rn == 15)) return undefined(4);
  Insn i = make(load ? Op::Ldrd : Op::Strd, 4);
  i.rd = static_cast<std::uint8_t>(rt);
  i.ra = static_cast<std::uint8_t>(rt2);
  i.rn = static_cast<std::uint8_t>(rn);
  // P and W both clear cannot get here, because those encodings were the exclusives and table
  // branches above. A clear P therefore always means post-indexing with writeback.
  i.shift_type = !p ? kPostIndexed : w ? kPreIndexed : kOffset;
  i.imm = u ? imm8x4 : 0u - imm8x4;
  if (rn == 15) {
    if (!load) return undefined(4);
    i.rn = kZeroReg;  // literal
    // A literal is turned into an absolute address on the zero register. Its writeback forms were
    // refused above, so the mode is plain offset.
    i.imm = align4(pc + 4) + i.imm;
  }
  return i;
}

// Loads and stores of one register (byte, halfword, word), memory hints.
Insn decode_single(std::uint32_t pc, std::uint16_t hw1, std::uint16_t hw2) {
  bool load = hw1 & 0x10, sign = hw1 & 0x100, imm12_form = hw1 & 0x80;
  unsigned size = (hw1 >> 5) & 3, rn = hw1 & 0xF, rt = hw2 >> 12;
  // There is no sign-extending word load and no signed store; this check also keeps the Undefined
  // slot of kLoads out of reach.
  if (size == 3 || (sign && (size == 2 || !load))) return undefined(4);
  static constexpr Op kLoads[2][3] = {{Op::LdrbI, Op::LdrhI, Op::LdrI}, {Op::LdrsbI, Op::LdrshI, Op::Undefined}};
  static constexpr Op kStores[3] = {Op::StrbI, Op::StrhI, Op::StrI};
  Op first = load ? kLoads[sign][size] : kStores[size];
  bool word = size == 2;
  // A load into the PC branches; a byte or halfword "load" into the PC is a
  // preload hint, which has no effect here.
  auto into_pc = [&](AddrMode mode, unsigned base, std::int32_t offset, unsigned rm, unsigned shift) {
    // Only the plain offset and register forms are hints; a byte or halfword form with writeback
    // into PC is undefined.
    if (!word) return mode == kOffset || mode == kRegister ? make(Op::Nop, 4) : undefined(4);
    Insn i = mem(Op::LdrI, kOffset, 15, base, offset, 4);
    // Word loads into PC have a single op for all addressing modes, so the mode moves into
    // shift_type instead of being part of the op.
    i.op = Op::LdrPc;
    i.shift_type = mode;
    i.rm = static_cast<std::uint8_t>(rm);
    i.shift_n = static_cast<std::uint8_t>(shift);
    return i;
  };
  if (!load && (rn == 15 || rt == 15)) return undefined(4);
  if (rn == 15) {  // literal
    std::uint32_t imm12 = hw2 & 0xFFF;
    // With PC as base, bit 7 is the sign of the offset and not the mark of the imm12 form, so
    // literals must be handled before that form is tested.
    std::uint32_t address = align4(pc + 4) + ((hw1 & 0x80) ? imm12 : 0u - imm12);
    if (rt == 15) return into_pc(kOffset, kZeroReg, static_cast<std::int32_t>(address), 0, 0);
    return mem(first, kOffset, rt, kZeroReg, static_cast<std::int32_t>(address), 4);
  }
  if (imm12_form) {
    std::int32_t offset = hw2 & 0xFFF;
    if (rt == 15) return into_pc(kOffset, rn, offset, 0, 0);
    return mem(first, kOffset, rt, rn, offset, 4);
  }
  if (hw2 & 0x800) {  // #imm8 with P, U, W
    bool p = hw2 & 0x400, u = hw2 & 0x200, w = hw2 & 0x100;
    // A negative offset without writeback exists only in this 8-bit form, as the 12-bit form only
    // adds.
    std::int32_t offset = u ? (hw2 & 0xFF) : -(hw2 & 0xFF);
    if (!p && !w) return undefined(4);
    AddrMode mode = !p ? kPostIndexed : w ? kPreIndexed : kOffset;
    bool unprivileged = p && u && !w;  // LDRT/STRT: no MPU here, so a plain access
    if (rt == 15) return unprivileged ? undefined(4) : into_pc(mode, rn, offset, 0, 0);
    return mem(first, mode, rt, rn, offset, 4);
  }
  // Bits 11:6 must be zero, which leaves bits 5:4 for the scale: a shift of 2 indexes an array of
  // words.
  if ((hw2 & 0xFC0) == 0) {  // register offset, LSL #0-3
    unsigned rm = hw2 & 0xF, shift = (hw2 >> 4) & 3;
    if (bad_reg(rm)) return undefined(4);
    if (rt == 15) return into_pc(kRegister, rn, 0, rm, shift);
    return mem_reg(first, rt, rn, rm, shift, 4);
  }
  return undefined(4);
}

Insn decode_dp_register(std::uint16_t hw1, std::uint16_t hw2) {
  unsigned op1 = (hw1 >> 4) & 0xF, op2 = (hw2 >> 4) & 0xF;
  unsigned rn = hw1 & 0xF, rd = (hw2 >> 8) & 0xF, rm = hw2 & 0xF;
  if ((hw2 >> 12) != 0xF || bad_reg(rd) || bad_reg(rm)) return undefined(4);
  auto unary = [&](Op op) {
    Insn i = make(op, 4);
    i.rd = static_cast<std::uint8_t>(rd);
    i.rm = static_cast<std::uint8_t>(rm);
    return i;
  };
  if (op1 < 8 && op2 == 0) {  // LSL, LSR, ASR, ROR by register
    if (bad_reg(rn)) return undefined(4);
    static constexpr std::uint8_t kTypes[] = {kLsl, kLsr, kAsr, kRor};
    Insn i = make(Op::MovShiftReg, 4);
    i.rd = static_cast<std::uint8_t>(rd);
    // The encoding has the value in Rn and the count in Rm; they move to rm and ra to match what
    // the 16-bit forms produce.
    i.rm = static_cast<std::uint8_t>(rn);
    i.ra = static_cast<std::uint8_t>(rm);
    // The upper bits of op1 select the shift type and the lowest is the S bit, tested next.
    i.shift_type = kTypes[op1 >> 1];
    if (op1 & 1) i.flags |= kSetFlags;
    return i;
  }
  if (op1 < 8 && (op2 & 0xC) == 8) {  // extends; the accumulating forms (Rn != PC) are DSP
    static constexpr Op kExtends[] = {Op::Sxth, Op::Uxth, Op::Undefined, Op::Undefined,
                                      Op::Sxtb, Op::Uxtb, Op::Undefined, Op::Undefined};
    if (rn != 15 || kExtends[op1] == Op::Undefined) return undefined(4);
    Insn i = unary(kExtends[op1]);
    // The source can be rotated by 0, 8, 16 or 24 first, to pick another byte or halfword; the
    // 16-bit extends leave this 0.
    i.shift_n = static_cast<std::uint8_t>((op2 & 3) * 8);
    return i;
  }
  // These instructions carry Rm twice, once in each halfword, and the two copies must agree.
  if ((op1 & 0xC) == 8 && (op2 & 0xC) == 8 && rn == rm) {
    // The low two bits of each opcode field are joined into one number: op1 = 9 with op2 = 0xA
    // gives 4 + 2 = 6, RBIT.
    switch ((op1 & 3) << 2 | (op2 & 3)) {
      case 0x4: return unary(Op::Rev);
      case 0x5: return unary(Op::Rev16);
      case 0x6: return unary(Op::Rbit);
      case 0x7: return unary(Op::Revsh);
      case 0xC: return unary(Op::Clz);
      default: break;  // QADD and friends, SEL: DSP
    }
  }
  return undefined(4);
}

Insn decode_multiply(std::uint16_t hw1, std::uint16_t hw2) {
  unsigned op1 = (hw1 >> 4) & 7, op2 = (hw2 >> 4) & 0xF;
  unsigned rn = hw1 & 0xF, ra = hw2 >> 12, rd = (hw2 >> 8) & 0xF, rm = hw2 & 0xF;
  if (op1 != 0 || op2 > 1 || bad_reg(rd) || bad_reg(rn) || bad_reg(rm) || ra == 13) return undefined(4);
  // An accumulator field of 15 means there is none, so MLA becomes MUL. MLS has no such short
  // form, hence the check that follows.
  Op op = op2 == 1 ? Op::Mls : ra == 15 ? Op::Mul : Op::Mla;
  if (op == Op::Mls && ra == 15) return undefined(4);
  Insn i = make(op, 4);
  i.rd = static_cast<std::uint8_t>(rd);
  i.rn = static_cast<std::uint8_t>(rn);
  i.rm = static_cast<std::uint8_t>(rm);
  i.ra = static_cast<std::uint8_t>(ra);
  return i;
}

Insn decode_long_multiply(std::uint16_t hw1, std::uint16_t hw2) {
  unsigned op1 = (hw1 >> 4) & 7, op2 = (hw2 >> 4) & 0xF;
  unsigned rn = hw1 & 0xF, lo = hw2 >> 12, hi = (hw2 >> 8) & 0xF, rm = hw2 & 0xF;
  if (bad_reg(rn) || bad_reg(rm) || bad_reg(hi)) return undefined(4);
  Insn i{};
  // The divides sit in the long-multiply space with op2 = 0xF, and the field for the low result
  // word must be all ones.
  if ((op1 == 1 || op1 == 3) && op2 == 0xF) {  // SDIV, UDIV Rd, Rn, Rm
    if (lo != 15) return undefined(4);
    i = make(op1 == 1 ? Op::Sdiv : Op::Udiv, 4);
    i.rd = static_cast<std::uint8_t>(hi);
  } else {
    static constexpr Op kLong[] = {Op::Smull, Op::Undefined, Op::Umull, Op::Undefined,
                                   Op::Smlal, Op::Undefined, Op::Umlal, Op::Undefined};
    // Everything else here (SMLALxy, SMLALD, SMLSLD, UMAAL) is DSP.
    if (op2 != 0 || kLong[op1] == Op::Undefined || bad_reg(lo) || lo == hi) return undefined(4);
    i = make(kLong[op1], 4);
    // The 64-bit result is split: rd takes the low word and ra the high word. They must differ,
    // which the check above ensures.
    i.rd = static_cast<std::uint8_t>(lo);
    i.ra = static_cast<std::uint8_t>(hi);
  }
  i.rn = static_cast<std::uint8_t>(rn);
  i.rm = static_cast<std::uint8_t>(rm);
  return i;
}

Insn decode32(std::uint32_t pc, std::uint16_t hw1, std::uint16_t hw2) {
  // This test has to come first: 0xEC00 would otherwise pass through the switch below to
  // decode_dp_shifted. The separate op keeps a missing coprocessor distinct from an undefined
  // instruction, as the architecture reports them differently.
  if ((hw1 & 0xEC00) == 0xEC00) return make(Op::NoCoprocessor, 4);
  unsigned op2 = (hw1 >> 4) & 0x7F;
  switch ((hw1 >> 11) & 3) {
    case 1:
      if ((op2 & 0x64) == 0x00) return decode_multiple(hw1, hw2);
      if ((op2 & 0x64) == 0x04) return decode_dual_exclusive(pc, hw1, hw2);
      return decode_dp_shifted(hw1, hw2);
    case 2:
      // Bit 15 of the second halfword separates branches and system instructions from the
      // immediate forms, and bit 9 of the first then separates plain from modified immediates.
      if (hw2 & 0x8000) return decode_branch_misc(pc, hw1, hw2);
      if (op2 & 0x20) return decode_plain_imm(pc, hw1, hw2);
      return decode_dp_modified_imm(hw1, hw2);
    default:
      // The first part matches stores and the second loads, except those with the size field at 3,
      // which is no size.
      if ((op2 & 0x71) == 0x00 || ((op2 & 0x61) == 0x01 && (op2 & 0x07) != 0x07)) return decode_single(pc, hw1, hw2);
      if ((op2 & 0x70) == 0x20) return decode_dp_register(hw1, hw2);
      if ((op2 & 0x78) == 0x30) return decode_multiply(hw1, hw2);
      if ((op2 & 0x78) == 0x38) return decode_long_multiply(hw1, hw2);
      return undefined(4);
  }
}

// Lists the ops after which execution may not simply go on to the next instruction, or which
// change state such as the IT block, the interrupt masks or the special registers. A new op that
// can write PC must be added here.
bool ends_run(const Insn& i) {
  switch (i.op) {
    case Op::Undefined:
    case Op::NoCoprocessor:
    case Op::FetchFault:
    case Op::BranchToSelf:
    case Op::AddPc:
    case Op::MovPc:
    case Op::LdrPc:
    case Op::Tbb:
    case Op::Tbh:
    case Op::B:
    case Op::Bl:
    case Op::Bx:
    case Op::Blx:
    case Op::Cbz:
    case Op::Cbnz:
    case Op::It:
    case Op::Wait:
    case Op::Svc:
    case Op::Bkpt:
    case Op::Cps:
    case Op::Msr: return true;
    // A load multiple branches only when PC, bit 15, is in its list.
    case Op::Ldm: return i.imm & 0x8000;
    default: return false;
  }
}

}  // namespace

// Decodes one instruction at the given address; hw2 matters only when hw1 starts a 32-bit
// encoding. There is no failure result: a bad encoding comes back as an Undefined instruction with
// its size set. Branch targets and literal addresses are already resolved against the address.
Insn decode(std::uint32_t address, std::uint16_t hw1, std::uint16_t hw2) {
  Insn i = is_32bit(hw1) ? decode32(address, hw1, hw2) : decode16(address, hw1);
  if (ends_run(i)) i.flags |= kEndsRun;
  // The copy and the run marker are made last, because the decoders above may still replace op, as
  // decode_single does for loads into PC.
  i.alt = i.op;
  return i;
}

}  // namespace kestrel::sim::armv7m
