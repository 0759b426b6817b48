/*
 * Drives a sim::Engine through the SteppedCpu interface. The constructor hands the windows to the
 * engine as its memory regions; set_state and state translate between CpuState and the engine's
 * registers and xPSR, and step runs single instructions and maps each engine exit to a
 * StepOutcome.
 */
#include "tools/lockstep/engine_cpu.h"


namespace kestrel::lockstep {

EngineCpu::EngineCpu(const EngineFactory& factory, const std::vector<MappedWindow>& windows) {
  std::vector<sim::MemoryRegion> regions;
  for (const MappedWindow& w : windows)
    regions.push_back(sim::MemoryRegion{w.window.base, w.window.size, w.bytes, w.window.writable, w.window.executable});
  engine_ = factory(clock_, host_, regions);
  engine_->set_traps(false, false);
  engine_->set_stack_limit(0);
}

CpuState EngineCpu::state() const {
  CpuState s;
  for (unsigned n = 0; n < 16; ++n) s.r[n] = engine_->reg(n);
  std::uint32_t xpsr = engine_->sysreg(sim::SysReg::Xpsr);
  s.apsr = xpsr & kApsrMask;
  s.itstate = itstate_of(xpsr);
  return s;
}

void EngineCpu::set_state(const CpuState& s) {
  // CpuState defines r13 as the main stack pointer, so MSP is written by name as well as through
  // register 13 in the loop.
  engine_->set_sysreg(sim::SysReg::Msp, s.r[13]);
  for (unsigned n = 0; n < 16; ++n) engine_->set_reg(n, s.r[n]);
  engine_->set_sysreg(sim::SysReg::Xpsr, xpsr_of(s));
}

StepOutcome outcome_of(const sim::Exit& exit) {
  StepOutcome o;
  switch (exit.kind) {
    // These two exits keep the default Executed: the run ended without an event to compare.
    case sim::Exit::Deadline:
    case sim::Exit::Yield: return o;
    case sim::Exit::Fault:
      o.kind = StepOutcome::Fault;
      o.fault = exit.fault;
      return o;
    case sim::Exit::SupervisorCall: o.kind = StepOutcome::SupervisorCall; return o;
    case sim::Exit::Breakpoint: o.kind = StepOutcome::Breakpoint; return o;
    case sim::Exit::Break: o.detail = "break"; break;
    case sim::Exit::BranchToSelf: o.detail = "branch to self"; break;
    case sim::Exit::ExceptionReturn: o.detail = "exception return"; break;
    case sim::Exit::WaitForInterrupt: o.detail = "wait for interrupt"; break;
    case sim::Exit::StackLimit: o.detail = "stack limit"; break;
    case sim::Exit::DataWatch: o.detail = "data watch"; break;
  }
  o.kind = StepOutcome::Other;
  return o;
}

StepOutcome EngineCpu::step() {
  // An IT instruction guards at most four: a fifth step still inside the
  // block is a stuck IT state.
  for (int n = 0; n < 5; ++n) {
    StepOutcome o = outcome_of(engine_->run(sim::kNever, 1));
    // An ordinary instruction leaves the IT bits zero and returns after one pass. An IT
    // instruction, or a start inside a block, keeps looping until the bits run out or something
    // other than Executed happens.
    if (o.kind != StepOutcome::Executed || itstate_of(engine_->sysreg(sim::SysReg::Xpsr)) == 0) return o;
  }
  StepOutcome stuck;
  stuck.kind = StepOutcome::Other;
  stuck.detail = "IT state never ran out";
  return stuck;
}

}  // namespace kestrel::lockstep
