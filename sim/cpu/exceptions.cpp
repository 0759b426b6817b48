#include "sim/cpu/exceptions.h"

#include <sstream>

#include "sim/base/duration.h"
#include "sim/base/report.h"

namespace kestrel::sim {

namespace {

// Fault status bits (CFSR = UFSR:BFSR:MMFSR, HFSR).
constexpr std::uint32_t kStkErr = 1u << 12;
constexpr std::uint32_t kUnstkErr = 1u << 11;
constexpr std::uint32_t kInvState = 1u << 17;
constexpr std::uint32_t kInvPc = 1u << 18;
constexpr std::uint32_t kHfsrForced = 1u << 30;
constexpr std::uint32_t kHfsrVectTbl = 1u << 1;

// Cortex-M3 TRM, "Exception model": entry and return take 12 cycles each
// with zero-wait memory; a tail-chained exception 6 in all (the return
// skips the unstacking, the entry the stacking).
constexpr Cycles kEntryCycles = 12;
constexpr Cycles kReturnCycles = 12;
constexpr Cycles kTailChainCycles = 6;

}  // namespace

// The system control space: NVIC and SCB registers, with SysTick at 0x10..0x1F.
// CoreDebug's DEMCR at 0xDFC goes to the DWT, whose TRCENA it holds.
class ExceptionModel::Scs : public MmioDevice {
 public:
  static constexpr std::uint32_t kDemcr = 0xDFC;
  Scs(Nvic& nvic, SysTick& systick, Dwt& dwt) : nvic_(nvic), systick_(systick), dwt_(dwt) {}
  std::string name() const override { return "SCS"; }
  void reset(Cycles) override {}
  std::uint32_t read(std::uint32_t offset, unsigned size, Cycles now) override {
    std::uint32_t word = offset & ~3u;
    std::uint32_t v = (word >= 0x10 && word < 0x20) ? systick_.read(word - 0x10, now)
                      : word == kDemcr                ? dwt_.demcr()
                                                      : nvic_.read(word);
    return v >> (8 * (offset & 3)) & (size == 4 ? 0xFFFFFFFF : (1u << (8 * size)) - 1);
  }
  void write(std::uint32_t offset, std::uint32_t value, unsigned size, Cycles now) override {
    std::uint32_t word = offset & ~3u;
    if (size != 4) {
      // Byte writes reach the priority registers (IPR, SHPR) one byte at a time.
      bool byte_ok = (word >= 0x400 && word < 0x500) || (word >= 0xD18 && word < 0xD24);
      if (!byte_ok) {
        nvic_.write(word, value);
        return;
      }
      std::uint32_t shift = 8 * (offset & 3);
      std::uint32_t mask = ((size == 2 ? 0xFFFFu : 0xFFu) << shift);
      value = (nvic_.read(word) & ~mask) | ((value << shift) & mask);
    }
    if (word >= 0x10 && word < 0x20)
      systick_.write(word - 0x10, value, now);
    else if (word == kDemcr)
      dwt_.write_demcr(size == 4 ? value : (dwt_.demcr() & ~(((size == 2 ? 0xFFFFu : 0xFFu) << 8 * (offset & 3)))) |
                                               ((value << 8 * (offset & 3)) & ((size == 2 ? 0xFFFFu : 0xFFu) << 8 * (offset & 3))));
    else
      nvic_.write(word, value);
  }

 private:
  Nvic& nvic_;
  SysTick& systick_;
  Dwt& dwt_;
};

ExceptionModel::ExceptionModel(Clock& clock, Reporter& reporter, MemoryMap& memory, Engine& engine, Nvic& nvic,
                               SysTick& systick, Dwt& dwt, Scheduler& scheduler, FaultReport& report)
    : clock_(clock),
      reporter_(reporter),
      memory_(memory),
      engine_(engine),
      nvic_(nvic),
      scheduler_(scheduler),
      fault_(report),
      scs_(std::make_unique<Scs>(nvic, systick, dwt)) {}

ExceptionModel::~ExceptionModel() = default;

MmioDevice& ExceptionModel::scs() { return *scs_; }

int ExceptionModel::execution_priority() const {
  return nvic_.execution_priority(engine_.sysreg(SysReg::Primask) & 1, engine_.sysreg(SysReg::Basepri),
                                  engine_.sysreg(SysReg::Faultmask) & 1);
}

unsigned ExceptionModel::to_take() const {
  if (!nvic_.any_pending()) return 0;  // the usual answer, without the masks' priority
  return nvic_.next_to_take(execution_priority());
}

bool ExceptionModel::enter(unsigned exception, std::uint32_t return_address) {
  std::uint32_t sp = engine_.reg(13);
  std::uint32_t psr = engine_.sysreg(SysReg::Xpsr);
  bool pad = nvic_.stack_align8() && (sp & 4);
  std::uint32_t frame = sp - (pad ? 4 : 0) - 32;
  std::uint32_t words[8] = {engine_.reg(0), engine_.reg(1),  engine_.reg(2), engine_.reg(3),
                            engine_.reg(12), engine_.reg(14), return_address, (psr & ~(1u << 9)) | (pad ? 1u << 9 : 0)};
  if (!memory_.bus_write(frame, words, sizeof words)) {
    // Stacking failed: the stack pointer is outside writable memory.
    if (exception == kHardFault || nvic_.current() == kHardFault) {
      report_ = "lockup: exception entry could not push its frame at " + hex(frame) + "\n" + fault_.register_dump();
      return false;
    }
    raise_fault(kBusFault, kStkErr, "stacking for exception " + std::to_string(exception) + " failed at " + hex(frame));
    return false;
  }
  engine_.set_reg(13, frame);
  engine_.set_reg(14, nvic_.current() != 0 ? 0xFFFFFFF1 : 0xFFFFFFF9);
  scheduler_.forget_poll();  // a handler runs between two polls: not one loop
  scheduler_.cancel_skip();
  engine_.clear_exclusive();
  std::uint32_t vector = 0;
  if (!memory_.bus_read(nvic_.vtor() + 4 * exception, &vector, 4)) {
    nvic_.record_fault(0, kHfsrVectTbl);
    report_ = "vector table read failed for exception " + std::to_string(exception) + "\n" + fault_.register_dump();
    return false;
  }
  engine_.set_sysreg(SysReg::Xpsr, 0x01000000 | exception);
  nvic_.activate(exception);
  engine_.set_reg(15, vector & ~1u);
  engine_.charge(tail_chain_ ? kTailChainCycles : kEntryCycles);
  tail_chain_ = false;
  entry_under_way_ = cycle_model_;
  ++taken_;
  if (!(vector & 1)) {
    raise_fault(kUsageFault, kInvState, "vector " + hex(vector) + " is not a Thumb address");
    return false;
  }
  return true;
}

bool ExceptionModel::leave(std::uint32_t exc_return) {
  unsigned exception = nvic_.current();
  unsigned kind = exc_return & 0xF;
  if (exception == 0 || (kind != 0x1 && kind != 0x9 && kind != 0xD) || (exc_return | 0xF) != 0xFFFFFFFF) {
    raise_fault(kUsageFault, kInvPc, "invalid exception return " + hex(exc_return));
    return false;
  }
  if (kind == 0xD) {
    // The firmware runs on the main stack only; the process stack is not modelled.
    reporter_.report("core", "psp", "exception return to the process stack is not modelled");
  }
  std::uint32_t sp = engine_.reg(13);
  std::uint32_t words[8];
  if (!memory_.bus_read(sp, words, sizeof words)) {
    raise_fault(kBusFault, kUnstkErr, "unstacking failed at " + hex(sp));
    return false;
  }
  nvic_.deactivate(exception);
  engine_.clear_exclusive();
  for (unsigned i = 0; i < 4; ++i) engine_.set_reg(i, words[i]);
  engine_.set_reg(12, words[4]);
  engine_.set_reg(14, words[5]);
  std::uint32_t psr = words[7];
  engine_.set_reg(13, sp + 32 + ((psr >> 9) & 1 ? 4 : 0));
  engine_.set_sysreg(SysReg::Xpsr, psr & ~(1u << 9));
  engine_.set_reg(15, words[6] & ~1u);
  // A pending exception that preempts where the return goes tail-chains:
  // on silicon the frame stays and the next handler starts 6 cycles after
  // the return began. The frame is unstacked and stacked again here, which
  // leaves the same registers and memory.
  tail_chain_ = cycle_model_ && to_take() != 0;
  engine_.charge(tail_chain_ ? 0 : kReturnCycles);
  return true;
}

bool ExceptionModel::take_late(unsigned exception) {
  unsigned first = nvic_.current();
  std::uint32_t vector = 0;
  if (!memory_.bus_read(nvic_.vtor() + 4 * exception, &vector, 4)) {
    nvic_.record_fault(0, kHfsrVectTbl);
    report_ = "vector table read failed for exception " + std::to_string(exception) + "\n" + fault_.register_dump();
    return false;
  }
  nvic_.deactivate(first);
  nvic_.set_pending(first);
  nvic_.activate(exception);
  engine_.set_sysreg(SysReg::Xpsr, 0x01000000 | exception);
  engine_.set_reg(15, vector & ~1u);
  entry_under_way_ = false;
  ++taken_;
  if (!(vector & 1)) {
    raise_fault(kUsageFault, kInvState, "vector " + hex(vector) + " is not a Thumb address");
    return false;
  }
  return true;
}

void ExceptionModel::raise_fault(unsigned exception, std::uint32_t cfsr_bits, const std::string& what,
                                 std::uint32_t bfar) {
  std::uint32_t pc = engine_.reg(15);
  int exec = execution_priority();
  std::string kind = exception_name(exception);
  bool escalated = false;
  if (exception != kHardFault && (!nvic_.fault_enabled(exception) || nvic_.group_priority(exception) >= exec)) {
    escalated = true;
    exception = kHardFault;
  }
  nvic_.record_fault(cfsr_bits, escalated ? kHfsrForced : 0, bfar);

  std::ostringstream os;
  os << "firmware fault at " << format_time(clock_.now()) << ": " << kind << " (" << what << ")";
  if (escalated) os << ", escalated to HardFault";
  os << "\n  at " << fault_.describe(pc);
  if (std::string insn = fault_.disassemble(pc); !insn.empty()) os << ": " << insn;
  if (std::string where = fault_.source_line(pc); !where.empty()) os << "\n     " << where;
  os << "\n" << fault_.register_dump();

  if (nvic_.current() == kHardFault || nvic_.current() == kNmi) {
    os << "  lockup: the fault happened inside the " << exception_name(nvic_.current()) << " handler\n";
    report_ = os.str();
    return;
  }
  if (enter(exception, pc)) {
    std::uint32_t frame[8];
    std::uint32_t sp = engine_.reg(13);
    if (memory_.bus_read(sp, frame, sizeof frame)) {
      os << "  stacked frame at " << hex(sp) << ": r0 " << hex(frame[0]) << " r1 " << hex(frame[1]) << " r2 "
         << hex(frame[2]) << " r3 " << hex(frame[3]) << "\n                          r12 " << hex(frame[4]) << " lr "
         << hex(frame[5]) << " pc " << hex(frame[6]) << " xpsr " << hex(frame[7]) << "\n";
      os << "  handler " << fault_.describe(engine_.reg(15)) << "\n";
      os << fault_.return_addresses(frame[6], frame[5], sp + 32);
    }
  }
  report_ = os.str();
}

}  // namespace kestrel::sim
