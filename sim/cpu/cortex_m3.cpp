#include "sim/cpu/cortex_m3.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <limits>
#include <sstream>
#include <utility>

#include "sim/base/duration.h"
#include "sim/cpu/armv7m/armv7m_engine.h"

namespace kestrel::sim {

namespace {

// Fault status bits (CFSR = UFSR:BFSR:MMFSR).
constexpr std::uint32_t kIaccViol = 1u << 0;
constexpr std::uint32_t kIbusErr = 1u << 8;
constexpr std::uint32_t kPreciseErr = 1u << 9;
constexpr std::uint32_t kBfarValid = 1u << 15;
constexpr std::uint32_t kUndefInstr = 1u << 16;
constexpr std::uint32_t kInvState = 1u << 17;
constexpr std::uint32_t kNoCp = 1u << 19;
constexpr std::uint32_t kUnaligned = 1u << 24;
constexpr std::uint32_t kDivByZero = 1u << 25;

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

}  // namespace

CortexM3::CortexM3(Clock& clock, Reporter& reporter, EngineKind engine)
    : clock_(clock),
      reporter_(reporter),
      nvic_(reporter),
      systick_(reporter, [this] { nvic_.set_pending(kSysTickException); }),
      scheduler_(clock, systick_),
      engine_(make_engine(engine, clock, *this, memory_.regions(), memory_.windows())),
      dwt_(reporter, [this] { return core_cycles(); }),
      fault_(memory_, *engine_, nvic_),
      exceptions_(clock, reporter, memory_, *engine_, nvic_, systick_, dwt_, scheduler_, fault_) {
  memory_.attach(*engine_);
  scs_ = &exceptions_.scs();
  memory_.map_device(address_map::kScsBase, address_map::kScsSize, exceptions_.scs());
  memory_.map_device(address_map::kDwtBase, address_map::kDwtSize, dwt_);
  nvic_.set_reset_request_handler([this] { stop(StopReason::Reset); });
}

CortexM3::~CortexM3() = default;

void CortexM3::set_cycle_model(bool on) {
  cycle_model_ = on;
  timed_bus_ = on ? bus_timing_ : nullptr;
  apply_timing();
}

void CortexM3::set_hclk(std::uint32_t hz) {
  if (hz == 0) throw std::invalid_argument("a core clock of 0 Hz");
  hclk_hz_ = hz;
  apply_timing();
}

void CortexM3::set_flash_access(unsigned wait_states, bool prefetch) {
  flash_wait_states_ = wait_states;
  prefetch_ = prefetch;
  apply_timing();
}

void CortexM3::apply_timing() {
  CoreTiming t;
  t.cycle_model = cycle_model_;
  t.flash_wait_states = flash_wait_states_;
  t.prefetch = prefetch_;
  if (cycle_model_) {
    std::uint32_t g = std::gcd(kCoreHz, hclk_hz_);
    t.ticks_num = kCoreHz / g;
    t.ticks_den = hclk_hz_ / g;
  }
  engine_->set_timing(t);
  for (Delay& d : delays_) d.ticks = delay_ticks(d.cycles);
  exceptions_.set_cycle_model(cycle_model_);
  systick_.set_hclk(cycle_model_ ? hclk_hz_ : kCoreHz, clock_.now());
}

void CortexM3::spin_to(Cycles t) {
  Cycles now = clock_.now();
  if (t <= now) return;
  if (cycle_model_)
    skipped_cycles_ += (t - now) * hclk_hz_ / kCoreHz;
  else
    skipped_cycles_ += t - now;
  clock_.advance_to(t);
}

Cycles CortexM3::branch_to_self_cycles() const {
  // A taken branch: 1 + P; its target is in the prefetch buffer's block
  // (see the engine's refill()), so flash wait states only without prefetch.
  if (!cycle_model_) return 1;
  bool from_flash = reg(15) - address_map::kFlashBase < address_map::kFlashSize ||
                    reg(15) - address_map::kFlashAlias < address_map::kFlashSize;
  return 3 + (from_flash && !prefetch_ ? flash_wait_states_ : 0);
}

bool CortexM3::mmio_read(std::uint32_t address, unsigned size, std::uint32_t& value) {
  const MemoryMap::Slot* slot = memory_.slot_for(address);
  if (!slot) return false;
  if (!slot->device) {
    report_unmodelled(address, size, false, 0);
    value = 0;
  } else {
    value = slot->device->read(address - slot->device_base, size, clock_.now());
    after_access(slot->device);
    charge_wait_states(*slot, false);
  }
  if (scheduler_.note_read(address, reg(15), value)) engine_->request_exit();
  return true;
}

bool CortexM3::mmio_write(std::uint32_t address, unsigned size, std::uint32_t value) {
  scheduler_.forget_poll();
  const MemoryMap::Slot* slot = memory_.slot_for(address);
  if (!slot) return false;
  if (!slot->device) {
    report_unmodelled(address, size, true, value);
    return true;
  }
  slot->device->write(address - slot->device_base, value, size, clock_.now());
  after_access(slot->device);
  charge_wait_states(*slot, true);
  return true;
}

void CortexM3::interrupts_or_deadline_changed(bool interrupts) {
  // A device event that moved earlier only brings the run's end forward
  // (unless the stack is past its limit, which the run loop reports at
  // once); anything else needs the run loop's look.
  if (interrupts || (stack_limit_ && reg(13) < stack_limit_))
    engine_->request_exit();
  else
    engine_->lower_deadline(scheduler_.deadline());
}

void CortexM3::report_unmodelled(std::uint32_t address, unsigned size, bool write, std::uint32_t value) {
  if (write)
    reporter_.report("bus", hex(address) + " w", "write of unmodelled address " + hex(address) + ": " + hex(value) +
                                                    " at pc " + describe(reg(15)));
  else
    reporter_.report("bus", hex(address) + " r", "read of unmodelled address " + hex(address) + " (size " +
                                                    std::to_string(size) + ") at pc " + describe(reg(15)));
}

void CortexM3::load(const ElfImage& image) {
  memory_.load(image);
  set_symbols(&image);
}

void CortexM3::reset() {
  nvic_.reset();
  systick_.reset();
  dwt_.reset(clock_.now());
  exceptions_.reset();
  for (int i = 0; i < 13; ++i) set_reg(i, 0);
  std::uint32_t sp = memory_.flash_word(0), pc = memory_.flash_word(4);
  for (SysReg r : {SysReg::Primask, SysReg::Basepri, SysReg::Faultmask, SysReg::Control, SysReg::Psp})
    set_sysreg(r, 0);
  set_xpsr(0x01000000);
  set_sysreg(SysReg::Msp, sp & ~3u);
  set_reg(14, 0xFFFFFFFF);
  set_reg(15, pc & ~1u);
  engine_->clear_exclusive();
  stop_reason_.reset();
  pass_break_at_.reset();
  break_seen_ = false;
  measuring_.reset();
  fault_report_.clear();
  step_ended_ = false;
  scheduler_.forget_poll();
  scheduler_.cancel_skip();
  if (!(pc & 1)) raise_fault(kUsageFault, kInvState, "reset vector " + hex(pc) + " is not a Thumb address");
}

void CortexM3::read_memory(std::uint32_t address, void* out, std::size_t size) const {
  if (memory_.bus_read(address, out, size)) return;
  // Peripherals answer the debugger as they answer the core: words where
  // aligned, bytes elsewhere.
  auto* self = const_cast<CortexM3*>(this);
  auto* bytes = static_cast<std::uint8_t*>(out);
  for (std::size_t i = 0; i < size;) {
    std::uint32_t a = address + std::uint32_t(i);
    unsigned n = (a % 4 == 0 && size - i >= 4) ? 4 : 1;
    std::uint32_t v = 0;
    if (!memory_.bus_read(a, &v, n) && !self->mmio_read(a, n, v))
      throw std::out_of_range("cannot read " + std::to_string(size) + " bytes at " + hex(address));
    std::memcpy(bytes + i, &v, n);
    i += n;
  }
}

void CortexM3::write_memory(std::uint32_t address, const void* data, std::size_t size) {
  // A debugger may write flash (a load or a patch), unlike the firmware.
  if (memory_.debug_write(address, data, size)) return;
  auto* bytes = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < size;) {
    std::uint32_t a = address + std::uint32_t(i);
    unsigned n = (a % 4 == 0 && size - i >= 4) ? 4 : 1;
    std::uint32_t v = 0;
    std::memcpy(&v, bytes + i, n);
    if (!memory_.debug_write(a, &v, n) && !mmio_write(a, n, v))
      throw std::out_of_range("cannot write " + std::to_string(size) + " bytes at " + hex(address));
    i += n;
  }
}

void CortexM3::debug_read_memory(std::uint32_t address, void* out, std::size_t size) {
  // Two reads of a status register by the debugger must not look like the
  // firmware polling it: that would let the next run skip board time. Nor do
  // its reads print the firmware's diagnostics.
  Reporter::Mute quiet(reporter_);
  Scheduler::PollState poll = scheduler_.poll_state();
  auto restore = [&] { scheduler_.restore(poll); };
  try {
    read_memory(address, out, size);
  } catch (...) {
    restore();
    throw;
  }
  restore();
}

std::uint32_t CortexM3::read32(std::uint32_t address) const {
  std::uint32_t v;
  read_memory(address, &v, 4);
  return v;
}

void CortexM3::write32(std::uint32_t address, std::uint32_t value) { write_memory(address, &value, 4); }

void CortexM3::update_break(std::uint32_t address) {
  bool on = watching(address) || (measuring_ && measuring_->return_address == address) ||
            std::any_of(delays_.begin(), delays_.end(), [&](const Delay& d) { return d.entry == address; });
  engine_->set_break(address, on);
}

void CortexM3::watch(std::uint32_t address) {
  if (!watching(address)) watched_.push_back(address);
  update_break(address);
}

void CortexM3::unwatch(std::uint32_t address) {
  std::erase(watched_, address);
  update_break(address);
}

void CortexM3::set_coverage(CoverageCounts* counts) {
  engine_->set_coverage(counts);
  coverage_ = counts;
  // A delay's cost measured before says nothing about which of these
  // counts its instructions add to: its next call runs in full and measures
  // again (the same cost, as the call is pure).
  if (measuring_) {
    std::uint32_t back = measuring_->return_address;
    measuring_.reset();
    update_break(back);
  }
  if (counts)
    for (Delay& d : delays_) {
      d.instructions = 0;
      d.counted.clear();
    }
}

// A delay call's first run is measured: from its entry to its return.
void CortexM3::start_measuring(std::size_t delay, std::uint32_t return_address) {
  measuring_ = Measurement{delay, return_address, instructions(), core_cycles(), exceptions_.taken(),
                           coverage_ ? *coverage_ : CoverageCounts{}};
  update_break(return_address);
}

void CortexM3::finish_measuring(std::uint32_t pc) {
  // The first call ran in full; unless an exception came in between, its
  // instruction count is what every call costs.
  if (exceptions_.taken() == measuring_->exceptions) {
    Delay& d = delays_[measuring_->delay];
    d.instructions = instructions() - measuring_->instructions;
    d.cycles = core_cycles() - measuring_->cycles;
    d.ticks = delay_ticks(d.cycles);
    d.counted.clear();
    const CoverageCounts& before = measuring_->counts_before;
    if (coverage_ && before.reached.size() == coverage_->reached.size())
      for (std::uint32_t k = 0; k < before.reached.size(); ++k)
        if (coverage_->reached[k] != before.reached[k])
          d.counted.push_back({k, coverage_->reached[k] - before.reached[k],
                               coverage_->not_taken[k] - before.not_taken[k]});
  }
  measuring_.reset();
  update_break(pc);
}

void CortexM3::credit_coverage(const Delay& d) {
  for (const CountDelta& c : d.counted) {
    coverage_->reached[c.index] += c.reached;
    coverage_->not_taken[c.index] += c.not_taken;
  }
}

inline bool CortexM3::shortcut_delay(std::uint32_t pc) {
  // The delay called last is most often the one called again.
  if (last_delay_ >= delays_.size() || delays_[last_delay_].entry != pc) {
    auto it = std::find_if(delays_.begin(), delays_.end(), [pc](const Delay& d) { return d.entry == pc; });
    if (it == delays_.end()) return false;
    last_delay_ = std::size_t(it - delays_.begin());
  }
  Delay& d = delays_[last_delay_];
  std::uint32_t lr = reg(14);
  if (lr >= 0xF0000000) return false;  // entered as an exception handler, not called
  if (d.instructions == 0) {
    if (!measuring_) start_measuring(last_delay_, lr & ~1u);
    return false;
  }
  // Skip only when nothing happens meanwhile, so that the run is the same
  // as one that executes the loop.
  if (clock_.now() + d.ticks >= scheduler_.deadline() || pending_hint_) return false;
  instructions_charged_ += d.instructions;
  if (coverage_) credit_coverage(d);
  engine_->charge(d.cycles);
  set_reg(15, lr & ~1u);  // continue at the caller
  ++delays_skipped_;
  return true;
}

Cycles CortexM3::delay_ticks(std::uint64_t cycles) const {
  return cycle_model_ ? (cycles * kCoreHz + hclk_hz_ - 1) / hclk_hz_ : cycles;
}

inline bool CortexM3::on_break(std::uint32_t pc) {
  if (measuring_ && pc == measuring_->return_address) finish_measuring(pc);
  if (!watched_.empty() && watching(pc)) {
    watch_hit_ = pc;
    stop(StopReason::Watchpoint);
    return false;
  }
  if (shortcut_delay(pc)) return true;
  pass_break_at_ = pc;
  return false;
}

bool CortexM3::at_break(std::uint32_t pc) {
  if (stop_reason_) return false;  // the run ends here: handle_exit() sees to the break as ever
  if (on_break(pc)) return true;
  break_seen_ = true;
  return false;
}

// The firmware spins on "b .": only an exception can leave it, so board time
// may jump to the next event.
void CortexM3::branch_to_self(std::uint32_t pc) {
  if (nvic_.current() != 0) {
    std::ostringstream os;
    os << "firmware stuck in an endless loop in the handler of exception " << nvic_.current() << " ("
       << exception_name(nvic_.current());
    if (nvic_.current() >= kFirstIrq) os << " " << (nvic_.current() - kFirstIrq);
    os << ") at " << describe(pc);
    fault_report_ = os.str() + "\n" + fault_.register_dump();
    stop(StopReason::Fault);
    return;
  }
  if (pending_hint_ && exceptions_.to_take()) return;  // the run loop takes it next
  if (scheduler_.deadline() >= scheduler_.run_deadline() && scheduler_.no_future_events()) {
    fault_report_ = "firmware idles in an endless loop at " + describe(pc) + " with nothing left that could wake it";
    stop(StopReason::Idle);
    return;
  }
  spin_to(scheduler_.deadline());
}

StopReason CortexM3::run_until(Cycles deadline) {
  // A fault is where the run ends: the report stays until the next reset.
  if (stop_reason_ == StopReason::Fault) return StopReason::Fault;
  scheduler_.begin_run(deadline);
  stop_reason_.reset();
  // A run resumed from a watched address does not stop there again at once,
  // unless a step only just arrived there and nothing has seen the watch yet.
  if (!step_ended_ && watching(reg(15))) pass_break_at_ = reg(15);
  step_ended_ = false;
  // A skip kept from the last run holds only if nothing was given to the
  // devices since (a host's serial input, say) that is due now.
  if (scheduler_.device_events() <= clock_.now()) scheduler_.cancel_skip();
  // Devices, interrupts and masks are looked at again only when an exit may
  // have changed them, or when board time reached the next event.
  bool recheck = true;
  while (!stop_reason_) {
    if (recheck || clock_.now() >= scheduler_.deadline()) {
      service();
      if (stop_reason_) break;
      if (clock_.now() >= deadline) return StopReason::TimeLimit;
      if (unsigned e = exceptions_.to_take()) {
        if (exceptions_.entry_under_way()) {
          if (!exceptions_.take_late(e)) fault_stop();
        } else {
          take_exception(e, reg(15));
        }
        pass_break_at_.reset();
        continue;
      }
      recheck = false;
      if (scheduler_.skip_pending()) {
        spin_to(scheduler_.take_pending_skip());
        recheck = true;
        continue;
      }
    }
    bool pass = pass_break_at_ == reg(15);
    pass_break_at_.reset();
    engine_->set_traps(nvic_.unaligned_trap(), nvic_.divide_by_zero_trap());
    exceptions_.instruction_ran();
    recheck = handle_exit(engine_->run(scheduler_.engine_deadline(), kUnlimited, pass));
  }
  return *stop_reason_;
}

// Carries out what the engine stopped for. False when nothing but board time
// can have changed the devices, interrupts or masks.
bool CortexM3::handle_exit(const Exit& exit) {
  std::uint32_t pc = reg(15);
  switch (exit.kind) {
    case Exit::Deadline:
      return false;
    case Exit::Yield:
      service();
      spin_to(scheduler_.take_pending_skip());
      return true;
    case Exit::Break:
      if (!std::exchange(break_seen_, false)) on_break(pc);
      return false;
    case Exit::BranchToSelf:
      branch_to_self(pc);
      return true;
    case Exit::ExceptionReturn:
      exception_return(exit.address);
      return true;
    case Exit::SupervisorCall:
      nvic_.set_pending(kSvCall);
      if (!exceptions_.to_take()) raise_fault(kHardFault, 0, "SVC while its priority cannot be taken");
      return true;
    case Exit::Breakpoint:
      fault_report_ = "breakpoint instruction at " + describe(pc);
      stop(StopReason::Breakpoint);
      return true;
    case Exit::WaitForInterrupt:
      if (!exceptions_.to_take()) {
        if (scheduler_.deadline() >= scheduler_.run_deadline() && scheduler_.no_future_events()) {
          fault_report_ = "firmware waits for an interrupt at " + describe(pc) + " with nothing left that could wake it";
          stop(StopReason::Idle);
          return true;
        }
        clock_.advance_to(scheduler_.deadline());
      }
      return true;
    case Exit::DataWatch:
      data_watch_hit_ = DataWatchHit{exit.address, exit.write};
      stop(StopReason::DataWatch);
      return true;
    case Exit::StackLimit:
      fault_report_ = "stack overflow at " + format_time(clock_.now()) + ": sp " + hex(reg(13)) +
                      " is below the stack's limit " + hex(stack_limit_) + " (pc " + describe(pc) + ")\n" +
                      fault_.register_dump();
      stop(StopReason::Fault);
      return true;
    case Exit::Fault:
      handle_fault(exit);
      return true;
  }
  return true;
}

void CortexM3::handle_fault(const Exit& exit) {
  std::uint32_t a = exit.address;
  switch (exit.fault) {
    case FaultKind::UndefinedInstruction:
      return raise_fault(kUsageFault, kUndefInstr, "undefined instruction");
    case FaultKind::NoCoprocessor:
      return raise_fault(kUsageFault, kNoCp, "coprocessor instruction (the Cortex-M3 has no FPU)");
    case FaultKind::InvalidState:
      return raise_fault(kUsageFault, kInvState, "branch to an ARM-state address (Thumb bit clear)");
    case FaultKind::Unaligned:
      return raise_fault(kUsageFault, kUnaligned, "unaligned access");
    case FaultKind::DivideByZero:
      return raise_fault(kUsageFault, kDivByZero, "divide by zero");
    case FaultKind::FetchBusError:
      if (address_map::execute_never(a))
        return raise_fault(kMemManage, kIaccViol, "instruction fetch from execute-never address " + hex(a));
      return raise_fault(kBusFault, kIbusErr, "instruction fetch from " + hex(a));
    case FaultKind::DataBusError:
      if (!exit.write) return raise_fault(kBusFault, kPreciseErr | kBfarValid, "read of unmapped address " + hex(a), a);
      if (memory_.region_for(a, 1))
        return raise_fault(kBusFault, kPreciseErr | kBfarValid, "write to read-only memory at " + hex(a), a);
      return raise_fault(kBusFault, kPreciseErr | kBfarValid, "write to unmapped address " + hex(a), a);
  }
}

std::optional<StopReason> CortexM3::step(Cycles deadline) {
  if (stop_reason_ == StopReason::Fault) return StopReason::Fault;
  scheduler_.begin_run(deadline);
  stop_reason_.reset();
  service();
  if (stop_reason_) return stop_reason_;
  if (clock_.now() >= deadline) return StopReason::TimeLimit;
  step_ended_ = true;
  if (unsigned e = exceptions_.to_take()) {
    // As on the real core, an exception that is due is entered first.
    take_exception(e, reg(15));
    return stop_reason_;
  }
  measuring_.reset();  // a delay call the debugger steps through is no measure of its cost
  engine_->set_traps(nvic_.unaligned_trap(), nvic_.divide_by_zero_trap());
  exceptions_.instruction_ran();
  Exit exit = engine_->run(kNever, 1, true);
  scheduler_.forget_poll();  // a stepped poll is not a polling loop to skip
  scheduler_.cancel_skip();
  switch (exit.kind) {
    case Exit::Deadline:
    case Exit::Yield:
    case Exit::Break:
      break;
    case Exit::BranchToSelf:
      // Stepping "b ." leaves the PC where it is and costs its cycles.
      ++instructions_charged_;
      engine_->charge(branch_to_self_cycles());
      break;
    default:
      handle_exit(exit);
  }
  return stop_reason_;
}

void CortexM3::service() {
  if (stack_limit_ && reg(13) < stack_limit_ && !stop_reason_) {
    fault_report_ = "stack overflow at " + format_time(clock_.now()) + ": sp " + hex(reg(13)) +
                    " is below the stack's limit " + hex(stack_limit_) + " (pc " + describe(reg(15)) + ")\n" +
                    fault_.register_dump();
    stop(StopReason::Fault);
  }
  scheduler_.service();
  nvic_.take_changed();
  pending_hint_ = nvic_.any_pending() && nvic_.next_to_take(Nvic::kThreadPriority + 1) != 0;
}

std::uint64_t CortexM3::instructions_translated() const { return translated_instructions(*engine_); }

}  // namespace kestrel::sim
