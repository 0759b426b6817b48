#include "tools/lockstep/reference_cpu.h"

#include <unicorn/unicorn.h>

#include <cstring>
#include <stdexcept>

#include "sim/cpu/unicorn_ids.h"

namespace kestrel::lockstep {

namespace {

using namespace sim::unicorn;

// A private page with a CLREX in it, run to clear Unicorn's exclusive
// monitor (its API has no other way). Addresses below 0x20000000 are
// executable on M-profile; the simulated board leaves this one unused.
constexpr std::uint32_t kClrexPage = 0x1FFFE000;

}  // namespace

void reference_count(uc_struct*, std::uint64_t, std::uint32_t, void* user) { ++static_cast<ReferenceCpu*>(user)->instructions_; }

// Ends an IT block's run when the PC leaves the block (a taken branch).
void reference_code(uc_struct* uc, std::uint64_t address, std::uint32_t, void* user) {
  auto* cpu = static_cast<ReferenceCpu*>(user);
  if (cpu->it_end_ && (address < cpu->it_first_ || address >= cpu->it_end_)) uc_emu_stop(uc);
}

void reference_interrupt(uc_struct* uc, std::uint32_t intno, void* user) {
  static_cast<ReferenceCpu*>(user)->exception_ = intno;
  uc_emu_stop(uc);
}

bool reference_bad_access(uc_struct*, int type, std::uint64_t address, int, std::int64_t, void* user) {
  static_cast<ReferenceCpu*>(user)->bad_access_ = std::make_pair(type, address);
  return false;
}

ReferenceCpu::ReferenceCpu(const std::vector<MappedWindow>& windows, Use use) : clrex_page_(0x1000, 0) {
  check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), "open");
  check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "select Cortex-M3");
  for (const MappedWindow& w : windows) {
    std::uint32_t prot = UC_PROT_READ | (w.window.writable ? UC_PROT_WRITE : 0) | (w.window.executable ? UC_PROT_EXEC : 0);
    check(uc_mem_map_ptr(uc_, w.window.base, w.window.size, prot, w.bytes),
          "map window at " + std::to_string(w.window.base));
  }
  const std::uint8_t clrex[] = {0xBF, 0xF3, 0x2F, 0x8F};
  std::memcpy(clrex_page_.data(), clrex, sizeof clrex);
  check(uc_mem_map_ptr(uc_, kClrexPage, clrex_page_.size(), UC_PROT_READ | UC_PROT_EXEC, clrex_page_.data()),
        "map the CLREX page");
  uc_hook hook;
  check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(reference_interrupt), this, 1, 0),
        "interrupt hook");
  if (use == Use::Stepping)
    check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(reference_code), this, 1, 0), "code hook");
  check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(reference_bad_access), this, 1, 0),
        "memory hook");
}

ReferenceCpu::~ReferenceCpu() {
  if (uc_) uc_close(uc_);
}

std::uint32_t ReferenceCpu::reg(unsigned n) const {
  std::uint32_t v = 0;
  uc_reg_read(uc_, kRegIds[n], &v);
  return v;
}

void ReferenceCpu::set_reg(unsigned n, std::uint32_t value) { uc_reg_write(uc_, kRegIds[n], &value); }

CpuState ReferenceCpu::state() const {
  CpuState s;
  for (unsigned n = 0; n < 16; ++n) s.r[n] = reg(n);
  s.r[15] &= ~1u;
  std::uint32_t xpsr = 0;
  uc_reg_read(uc_, UC_ARM_REG_XPSR, &xpsr);
  s.apsr = xpsr & kApsrMask;
  s.itstate = itstate_of(xpsr);
  return s;
}

void ReferenceCpu::set_state(const CpuState& s) {
  pending_invstate_ = false;
  for (unsigned n = 0; n < 16; ++n) set_reg(n, s.r[n]);
  std::uint32_t xpsr = xpsr_of(s);
  uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
  // A Cortex-M3 has no GE bits; the DSP instructions Unicorn runs set them,
  // and MRS would show them afterwards.
  std::uint32_t no_ge = 0;
  uc_reg_write(uc_, UC_ARM_REG_APSR_G, &no_ge);
}

void ReferenceCpu::count_instructions() {
  uc_hook hook;
  check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(reference_count), this, 1, 0), "count hook");
}

void ReferenceCpu::code_changed(std::uint32_t address, std::uint32_t size) {
  uc_ctl_remove_cache(uc_, address, std::uint64_t(address) + size);
}

void ReferenceCpu::clear_exclusive() {
  std::uint32_t pc = reg(15);
  std::uint32_t xpsr = 0;
  uc_reg_read(uc_, UC_ARM_REG_XPSR, &xpsr);
  std::uint32_t plain = kThumbBit | (xpsr & kApsrMask);
  uc_reg_write(uc_, UC_ARM_REG_XPSR, &plain);
  check(uc_emu_start(uc_, kClrexPage | 1, kNeverReached, 0, 1), "CLREX");
  set_reg(15, pc);
  uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
}

StepOutcome ReferenceCpu::outcome_of(int err) {
  StepOutcome o;
  auto fault = [&](sim::FaultKind k) {
    o.kind = StepOutcome::Fault;
    o.fault = k;
  };
  if (exception_) {
    std::uint32_t e = *exception_;
    exception_.reset();
    switch (e) {
      case kExcpSwi: o.kind = StepOutcome::SupervisorCall; break;
      case kExcpBkpt: o.kind = StepOutcome::Breakpoint; break;
      case kExcpUdef: fault(sim::FaultKind::UndefinedInstruction); break;
      case kExcpNoCoprocessor: fault(sim::FaultKind::NoCoprocessor); break;
      case kExcpInvalidState: fault(sim::FaultKind::InvalidState); break;
      case kExcpUnaligned: fault(sim::FaultKind::Unaligned); break;
      case kExcpDivByZero: fault(sim::FaultKind::DivideByZero); break;
      case kExcpPrefetchAbort: fault(sim::FaultKind::FetchBusError); break;
      // Bus errors come through the memory hook; what M-profile QEMU raises as a
      // data abort is an alignment fault (LDREX/STREX off their size).
      case kExcpDataAbort: fault(sim::FaultKind::Unaligned); break;
      default:
        o.kind = StepOutcome::Other;
        o.detail = "exception " + std::to_string(e);
    }
    bad_access_.reset();
    return o;
  }
  if (bad_access_) {
    int type = bad_access_->first;
    bad_access_.reset();
    fault(type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT ? sim::FaultKind::FetchBusError
                                                                     : sim::FaultKind::DataBusError);
    return o;
  }
  switch (err) {
    case UC_ERR_OK: return o;
    case UC_ERR_INSN_INVALID: fault(sim::FaultKind::UndefinedInstruction); break;
    case UC_ERR_FETCH_UNMAPPED:
    case UC_ERR_FETCH_PROT: fault(sim::FaultKind::FetchBusError); break;
    case UC_ERR_READ_UNMAPPED:
    case UC_ERR_WRITE_UNMAPPED:
    case UC_ERR_WRITE_PROT: fault(sim::FaultKind::DataBusError); break;
    default:
      o.kind = StepOutcome::Other;
      o.detail = uc_strerror(static_cast<uc_err>(err));
  }
  return o;
}

StepOutcome ReferenceCpu::step() {
  if (pending_invstate_) {
    pending_invstate_ = false;
    StepOutcome o;
    o.kind = StepOutcome::Fault;
    o.fault = sim::FaultKind::InvalidState;
    return o;
  }
  std::uint32_t pc = reg(15) & ~1u;
  std::uint16_t opcode = 0;
  uc_mem_read(uc_, pc, &opcode, sizeof opcode);
  std::uint32_t xpsr = 0;
  uc_reg_read(uc_, UC_ARM_REG_XPSR, &xpsr);
  unsigned mask = itstate_of(xpsr) & 0xF;
  unsigned count = 0;  // instructions left in the IT block, the IT included
  if (mask) {
    count = 4 - __builtin_ctz(mask);
  } else if ((opcode & 0xFF00) == 0xBF00 && (opcode & 0xF)) {
    count = 1 + 4 - __builtin_ctz(opcode & 0xF);
  }
  if (count == 0) return corrected(uc_emu_start(uc_, pc | 1, kNeverReached, 0, 1), pc, opcode);
  it_first_ = pc;
  std::uint32_t end = pc;
  for (unsigned n = 0; n < count; ++n) {
    std::uint16_t hw = 0;
    uc_mem_read(uc_, end, &hw, sizeof hw);
    end += (hw >> 11) >= 0x1D ? 4 : 2;
  }
  it_end_ = end;
  // Unicorn compiles a stop at `until` into the translation of the code
  // there: translations made before, without it, must go.
  uc_ctl_remove_cache(uc_, end, std::uint64_t(end) + 2);
  // The count only keeps Unicorn's count hook in place (dropping it
  // flushes every translation); the code hook or `until` ends the run.
  uc_err err = uc_emu_start(uc_, pc | 1, end, 0, 64);
  it_first_ = it_end_ = 0;
  return outcome_of(err);
}

StepOutcome ReferenceCpu::corrected(int err, std::uint32_t pc, std::uint16_t opcode) {
  StepOutcome o = outcome_of(err);
  if (err != UC_ERR_INSN_INVALID) return o;
  std::uint32_t xpsr = 0;
  uc_reg_read(uc_, UC_ARM_REG_XPSR, &xpsr);
  // Unicorn cannot stop between an interworking branch to an ARM-state
  // address and the INVSTATE fault at its target: it reports an invalid
  // instruction with the branch done and EPSR.T clear. The architecture has
  // the branch complete and the fault taken at the target, one step later.
  if (!(xpsr & kThumbBit)) {
    ++corrections_["branch to ARM state: Unicorn reports the target's INVSTATE as an invalid instruction at the branch"];
    xpsr |= kThumbBit;
    uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
    pending_invstate_ = true;
    return StepOutcome{};
  }
  // YIELD is a hint that executes as a NOP on ARMv7-M; QEMU's yield
  // exception makes Unicorn stop with "invalid instruction" after it.
  if (opcode == 0xBF10 && (reg(15) & ~1u) == pc + 2) {
    ++corrections_["yield: Unicorn reports an invalid instruction after executing it"];
    return StepOutcome{};
  }
  return o;
}

StepOutcome ReferenceCpu::run(std::uint32_t stop_at) {
  std::uint32_t pc = reg(15) & ~1u;
  uc_err err = uc_emu_start(uc_, pc | 1, stop_at, 0, 0);
  return outcome_of(err);
}

}  // namespace kestrel::lockstep
