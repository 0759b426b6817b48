// The instruction engine under the Cortex-M3: what executes Thumb code.
//
// CortexM3 (cortex_m3.h) owns everything around the instructions: the memory
// map, the NVIC, SysTick and SCB, exception entry and return, fault
// escalation and reports, polling fast-forward and delay-loop skipping. An
// engine only executes instructions, and returns to CortexM3 whenever
// something needs the system's attention (an Exit). Two engines implement
// this interface: our own ARMv7-M interpreter (the default) and Unicorn,
// kept as the reference for differential tests and comparisons.
//
// Time: every retired instruction advances the board clock by its cycle
// cost (CoreTiming: the Cortex-M3's instruction timing, or one cycle per
// instruction), each core cycle lasting 72 MHz / HCLK board ticks. A memory
// access reaches the host with the clock at the start of the instruction
// that makes it; the host may then charge the access's wait states with
// Engine::charge(), which moves the clock before the instruction retires.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "sim/base/clock.h"

namespace kestrel::sim {

// Memory the engine reads and writes directly as a host array. Everything
// else goes to EngineHost (peripherals, FSMC, system control space), or is a
// bus error when the host does not answer.
struct MemoryRegion {
  std::uint32_t base;
  std::uint32_t size;
  std::uint8_t* bytes;
  bool writable;    // a data write to a read-only region is a precise bus fault
  bool executable;  // instruction fetch outside executable regions is a bus fault
};

class EngineHost {
 public:
  virtual ~EngineHost() = default;
  // Data accesses outside the MemoryRegions; `size` is 1, 2 or 4 and
  // `address` is aligned to it (the engine splits unaligned word and
  // halfword accesses into bytes, as the bus matrix does). False: nothing
  // answers at `address`, a precise bus fault. The clock never moves inside
  // these calls; a host that needs the run to stop calls Engine::request_exit().
  // During these calls Engine::reg(15) is the address of the accessing instruction.
  virtual bool mmio_read(std::uint32_t address, unsigned size, std::uint32_t& value) = 0;
  virtual bool mmio_write(std::uint32_t address, unsigned size, std::uint32_t value) = 0;
  // The run reached a break (Engine::set_break) at `pc`, with the clock up to
  // date. The host may carry on past it (move the PC, charge cycles) and
  // answer true: the run then goes on from the new PC without an exit. False:
  // the run stops with Exit::Break. An engine that does not offer its breaks
  // stops at every one.
  virtual bool at_break(std::uint32_t /*pc*/) { return false; }
};

// The system registers beside r0-r15 (as MRS/MSR name them).
enum class SysReg { Xpsr, Primask, Basepri, Faultmask, Control, Msp, Psp };

// Which data accesses a watched range reacts to (the DWT's read, write and access watchpoints).
enum class WatchAccess { Read = 1, Write = 2, Either = 3 };

enum class FaultKind {
  UndefinedInstruction,  // UFSR.UNDEFINSTR: not a Cortex-M3 instruction
  NoCoprocessor,         // UFSR.NOCP: a coprocessor or floating-point instruction
  InvalidState,          // UFSR.INVSTATE: executing with EPSR.T clear
  Unaligned,             // UFSR.UNALIGNED: unaligned access while CCR.UNALIGN_TRP is set, or
                         // an LDM/STM/LDRD/STRD/LDREX/STREX that is never allowed unaligned
  DivideByZero,          // UFSR.DIVBYZERO: SDIV/UDIV by zero while CCR.DIV_0_TRP is set
  DataBusError,          // BFSR.PRECISERR: a data access nothing answered; Exit::address
  FetchBusError,         // BFSR.IBUSERR: instruction fetch from non-executable memory; Exit::address
};

// How instructions are timed. See sim/cpu/README.md for the source of every figure.
struct CoreTiming {
  // The Cortex-M3 Technical Reference Manual's instruction timing, with
  // flash wait states; false: every instruction takes one cycle.
  bool cycle_model = false;
  unsigned flash_wait_states = 0;  // FLASH_ACR.LATENCY
  bool prefetch = true;            // FLASH_ACR.PRFTBE
  // Board ticks (72 MHz) per core cycle: ticks_num / ticks_den = 72 MHz / HCLK.
  std::uint32_t ticks_num = 1, ticks_den = 1;
};

// Per-instruction execution counts for coverage, indexed by (address - base) / 2
// over [base, base + size). An instruction counts in `reached` each time it
// retires, condition passed or not (where a debugger's breakpoint on it would
// have stopped). It counts in `not_taken` when it retires without effect: an
// instruction in an IT block whose condition failed, a B<c> not taken, a
// CBZ/CBNZ that falls through. Instructions that fault do not retire.
struct CoverageCounts {
  std::uint32_t base = 0;
  std::uint32_t size = 0;
  std::vector<std::uint64_t> reached;    // size / 2 entries
  std::vector<std::uint64_t> not_taken;  // size / 2 entries
};

struct Exit {
  enum Kind {
    Deadline,         // the clock reached the deadline, or max_instructions retired
    Yield,            // request_exit() was called, or PRIMASK/BASEPRI/FAULTMASK was written
                      // (CPS, MSR): pending exceptions need a fresh look. PC: next instruction
    Break,            // the PC reached an address set with set_break(), and EngineHost::at_break()
                      // did not carry on past it; not executed
    BranchToSelf,     // the next instruction is "b ." (0xE7FE) at the PC; not executed
    ExceptionReturn,  // in handler mode, BX/POP/LDM/LDR loaded PC with 0xFxxxxxxx; `address`
                      // holds that EXC_RETURN value (all 32 bits). Every other effect of the
                      // instruction (SP writeback) is done; PC is not updated
    SupervisorCall,   // SVC executed; PC: the next instruction; `address`: the SVC's imm8
    Breakpoint,       // BKPT at the PC; not executed
    WaitForInterrupt, // WFI or WFE executed; PC: the next instruction
    DataWatch,        // a data access touched a range set with set_data_watch(); the
                      // instruction completed, PC: the next one; `address`: the first
                      // watched byte it touched, `write` whether it wrote
    StackLimit,       // SP went below the stack limit; PC: the next instruction
    Fault,            // `fault`; PC: the faulting instruction, every register and flag as they
                      // were before it, no partial writeback (ITSTATE included)
  };
  Kind kind = Deadline;
  FaultKind fault = FaultKind::UndefinedInstruction;
  std::uint32_t address = 0;
  bool write = false;  // DataBusError: the failed access was a write; DataWatch: the access wrote
};

class Engine {
 public:
  virtual ~Engine() = default;
  virtual std::string name() const = 0;

  // r0-r12, 13 SP (the active stack pointer), 14 LR, 15 PC (the address of
  // the next instruction, Thumb bit clear).
  virtual std::uint32_t reg(unsigned n) const = 0;
  virtual void set_reg(unsigned n, std::uint32_t value) = 0;
  // Xpsr holds APSR (N Z C V Q), IPSR and EPSR (T bit, ICI/IT bits) together.
  // Writing Msp or Psp writes r13 too when that stack pointer is the active one.
  virtual std::uint32_t sysreg(SysReg r) const = 0;
  virtual void set_sysreg(SysReg r, std::uint32_t value) = 0;

  // CCR.UNALIGN_TRP and CCR.DIV_0_TRP as the firmware has set them.
  virtual void set_traps(bool unaligned, bool divide_by_zero) = 0;
  // Exception entry and return clear the local exclusive monitor.
  virtual void clear_exclusive() = 0;
  // Below this SP value the run stops with Exit::StackLimit before the
  // instruction that would run next (checked at least at every taken branch
  // and every exit); 0: no check.
  virtual void set_stack_limit(std::uint32_t bottom) = 0;

  // Execution stops with Exit::Break before the instruction at `address`.
  virtual void set_break(std::uint32_t address, bool on) = 0;
  // Data accesses (not instruction fetches) of `access` to [address, address + size)
  // stop the run with Exit::DataWatch once the accessing instruction completes.
  virtual void set_data_watch(std::uint32_t address, std::uint32_t size, WatchAccess access, bool on) = 0;
  // Memory written behind the engine's back (a debugger's load or patch):
  // anything decoded or translated from it is forgotten.
  virtual void code_changed(std::uint32_t address, std::uint32_t size) = 0;

  // Runs from the PC until an Exit. A break at the starting PC is honoured
  // unless `ignore_break_at_start` (resuming from it). `max_instructions`
  // bounds the instructions retired (1: a single step; an IT instruction
  // and the instructions it guards are separate steps).
  virtual Exit run(Cycles deadline, std::uint64_t max_instructions = std::numeric_limits<std::uint64_t>::max(),
                   bool ignore_break_at_start = false) = 0;
  // From inside an EngineHost call: end the run at the next instruction
  // boundary with Exit::Yield.
  virtual void request_exit() = 0;
  // From inside an EngineHost call: the run under way ends with Exit::Deadline
  // once the clock reaches `deadline`, when that comes before its own deadline
  // (a device's next event moved earlier).
  virtual void lower_deadline(Cycles deadline) = 0;

  // Instructions retired since construction.
  virtual std::uint64_t instructions() const = 0;

  // Only our own engine has the cycle model; Unicorn refuses it
  // (std::invalid_argument) and always takes one 72 MHz cycle per instruction.
  virtual void set_timing(const CoreTiming& timing) = 0;
  // Core cycles spent outside the instructions (exception entry and return,
  // bus wait states, skipped delay loops): counted and turned into board time.
  virtual void charge(Cycles cycles) = 0;
  // Core cycles since construction, instructions and charges together: what DWT_CYCCNT counts.
  virtual std::uint64_t cycles() const = 0;

  // Counts every retired instruction into `counts` (nullptr: stop counting).
  // `counts` must outlive the counting. Only our own engine counts; Unicorn
  // refuses (std::invalid_argument).
  virtual void set_coverage(CoverageCounts* counts) = 0;
};

enum class EngineKind { Own, Unicorn };

// An address range whose accesses go to EngineHost.
struct MmioWindow {
  std::uint32_t base;
  std::uint32_t size;
};

// The regions must stay valid for the engine's lifetime. Accesses outside
// the regions and the windows are bus errors (an engine may leave that to
// the host's answer).
std::unique_ptr<Engine> make_engine(EngineKind kind, Clock& clock, EngineHost& host,
                                    const std::vector<MemoryRegion>& regions, const std::vector<MmioWindow>& windows);

}  // namespace kestrel::sim
