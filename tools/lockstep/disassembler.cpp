/*
 * Wraps a capstone handle, opened in the constructor and closed in the destructor, and turns the
 * bytes at an address into one line of text. Bytes capstone rejects are shown as a raw .inst with
 * size left at 0.
 */
#include "tools/lockstep/disassembler.h"

#include <capstone/capstone.h>

#include <cstdio>
#include <stdexcept>

namespace kestrel::lockstep {

Disassembler::Disassembler() {
  csh h;
  // ARMv8 mode lets capstone name the instructions a Cortex-M3 lacks too.
  if (cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS | CS_MODE_V8), &h) != CS_ERR_OK)
    throw std::runtime_error("capstone: cannot open a Thumb disassembler");
  handle_ = h;
}

Disassembler::~Disassembler() {
  csh h = handle_;
  cs_close(&h);
}

Disassembler::Line Disassembler::one(const std::uint8_t* bytes, std::size_t available, std::uint32_t address) const {
  Line line;
  cs_insn* insn = nullptr;
  std::size_t n = cs_disasm(handle_, bytes, available, address, 1, &insn);
  if (n == 1) {
    line.size = insn->size;
    line.text = std::string(insn->mnemonic) + (insn->op_str[0] ? " " : "") + insn->op_str;
    cs_free(insn, n);
    return line;
  }
  char buf[32];
  // A first halfword whose top five bits are 11101, 11110 or 11111 starts a 32-bit Thumb
  // instruction. Halfwords are little-endian in memory, so each byte pair is printed swapped.
  if (available >= 4 && ((bytes[1] >> 3) == 0x1D || (bytes[1] >> 3) == 0x1E || (bytes[1] >> 3) == 0x1F))
    std::snprintf(buf, sizeof buf, ".inst.w 0x%02x%02x%02x%02x", bytes[1], bytes[0], bytes[3], bytes[2]);
  else if (available >= 2)
    std::snprintf(buf, sizeof buf, ".inst.n 0x%02x%02x", bytes[1], bytes[0]);
  else
    std::snprintf(buf, sizeof buf, "(no code)");
  line.text = buf;
  return line;
}

}  // namespace kestrel::lockstep
