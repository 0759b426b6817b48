#include "sim/cpu/pure_delay.h"

#include <capstone/capstone.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace kestrel::sim {

namespace {

// Instructions that compute on registers, move data between registers and
// the own stack frame, or branch.
bool allowed(unsigned id) {
  switch (id) {
    case ARM_INS_MOV: case ARM_INS_MOVW: case ARM_INS_ADD: case ARM_INS_SUB: case ARM_INS_CMP:
    case ARM_INS_UXTB: case ARM_INS_UXTH: case ARM_INS_NOP: case ARM_INS_B: case ARM_INS_CBZ:
    case ARM_INS_CBNZ: case ARM_INS_BX: case ARM_INS_STR: case ARM_INS_STRB: case ARM_INS_STRH:
    case ARM_INS_LDR: case ARM_INS_LDRB: case ARM_INS_LDRH:
      return true;
  }
  return false;
}

bool is_argument(unsigned reg) { return reg == ARM_REG_R0 || reg == ARM_REG_R1 || reg == ARM_REG_R2 || reg == ARM_REG_R3; }

}  // namespace

bool is_pure_delay(const std::uint8_t* code, std::uint32_t size, std::uint32_t address) {
  csh cs;
  if (cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &cs) != CS_ERR_OK) return false;
  std::unique_ptr<csh, void (*)(csh*)> close(&cs, [](csh* h) { cs_close(h); });
  cs_option(cs, CS_OPT_DETAIL, CS_OPT_ON);
  cs_insn* insns = nullptr;
  std::size_t n = cs_disasm(cs, code, size, address, 0, &insns);
  std::unique_ptr<cs_insn, std::function<void(cs_insn*)>> free_insns(insns, [n](cs_insn* p) { cs_free(p, n); });
  if (n == 0) return false;

  std::uint32_t covered = 0;
  bool returns = false, loops = false;
  std::vector<unsigned> written;
  for (std::size_t i = 0; i < n; ++i) {
    const cs_insn& in = insns[i];
    covered += in.size;
    if (!allowed(in.id)) return false;
    const cs_arm& arm = in.detail->arm;
    if (in.id == ARM_INS_BX) {
      if (arm.op_count != 1 || arm.operands[0].reg != ARM_REG_LR) return false;
      returns = true;
      continue;
    }
    if (in.id == ARM_INS_B || in.id == ARM_INS_CBZ || in.id == ARM_INS_CBNZ) {
      // Branches stay inside the function.
      std::int64_t target = arm.operands[arm.op_count - 1].imm;
      if (target < address || target >= std::int64_t(address) + size) return false;
      if (target <= std::int64_t(in.address)) loops = true;
    }
    for (unsigned k = 0; k < arm.op_count; ++k) {
      const cs_arm_op& op = arm.operands[k];
      if (op.type == ARM_OP_MEM && op.mem.base != ARM_REG_SP) return false;  // only the own frame
      if (op.type == ARM_OP_MEM && op.mem.index != ARM_REG_INVALID) return false;
    }
    // No register but SP and the scratch registers is changed, and no
    // argument is read before the function has set it itself.
    cs_regs regs_read, regs_written;
    std::uint8_t nread = 0, nwritten = 0;
    if (cs_regs_access(cs, &in, regs_read, &nread, regs_written, &nwritten) != CS_ERR_OK) return false;
    for (unsigned k = 0; k < nread; ++k)
      if (is_argument(regs_read[k]) && std::find(written.begin(), written.end(), regs_read[k]) == written.end())
        return false;
    for (unsigned k = 0; k < nwritten; ++k) {
      unsigned r = regs_written[k];
      bool scratch = is_argument(r) || r == ARM_REG_R12 || r == ARM_REG_SP || r == ARM_REG_CPSR || r == ARM_REG_APSR ||
                     r == ARM_REG_PC;
      if (!scratch) return false;
      written.push_back(r);
    }
  }
  // Literal pools and padding after the code are not instructions: every
  // byte must have decoded, and the function must wait in a loop.
  return returns && loops && covered == size;
}

std::vector<std::uint32_t> find_pure_delays(const ElfImage& image) {
  std::vector<std::uint32_t> out;
  for (const ElfSymbol& sym : image.functions()) {
    if (sym.size == 0 || sym.size > 256) continue;
    std::vector<std::uint8_t> code = image.bytes_at(sym.address, sym.size);
    if (code.size() == sym.size && is_pure_delay(code.data(), sym.size, sym.address)) out.push_back(sym.address);
  }
  return out;
}

}  // namespace kestrel::sim
