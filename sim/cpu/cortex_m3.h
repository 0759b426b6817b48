// The Cortex-M3 core of the STM32F103 as a system. CortexM3 runs the
// engine (engine.h: our own ARMv7-M core by default, Unicorn as the
// reference) in the run loop and carries out what it stops for, with
// delay-loop skipping and the debugger's watches. Around it:
//   memory_map.h   memories and device windows (MMIO through a page table)
//   scheduler.h    timed models, deadlines, polling fast-forward
//   exceptions.h   exception entry and return, escalation, the SCS
//   fault_report.h what the user reads when the firmware faults
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/base/clock.h"
#include "sim/base/device.h"
#include "sim/base/report.h"
#include "sim/cpu/dwt.h"
#include "sim/cpu/elf_image.h"
#include "sim/cpu/engine.h"
#include "sim/cpu/exceptions.h"
#include "sim/cpu/fault_report.h"
#include "sim/cpu/memory_map.h"
#include "sim/cpu/nvic.h"
#include "sim/cpu/scheduler.h"
#include "sim/cpu/systick.h"

namespace kestrel::sim {

enum class StopReason {
  TimeLimit,    // the requested board time was reached
  Watchpoint,   // execution reached a watched address (see watch())
  Fault,        // a fault escalated to HardFault, or the core locked up
  Idle,         // an endless loop that nothing can ever leave
  Breakpoint,   // a BKPT instruction
  Reset,        // the firmware requested a system reset
  DataWatch,    // a data access touched a watched range (see watch_data())
};

struct DataWatchHit {
  std::uint32_t address;  // the first watched byte the access touched
  bool write;
};

class CortexM3 : private EngineHost {
 public:
  CortexM3(Clock& clock, Reporter& reporter, EngineKind engine = EngineKind::Own);
  ~CortexM3() override;
  CortexM3(const CortexM3&) = delete;
  CortexM3& operator=(const CortexM3&) = delete;

  // Memory-mapped models. `base` and `size` must lie inside one of the
  // device windows of the address map (APB/AHB peripherals, FSMC bank 1
  // region 4, FSMC registers), on 1 KiB boundaries.
  void map_device(std::uint32_t base, std::uint32_t size, MmioDevice& device) {
    memory_.map_device(base, size, device);
    scheduler_.add(device);
  }
  // Models whose next_event()/update() the core drives besides the mapped ones.
  void add_timed(Timed& model) { scheduler_.add(model); }
  // Tests: every model's next event checked against what it told the
  // scheduler, at every service (see Scheduler::set_audit).
  void audit_events(bool on) { scheduler_.set_audit(on); }
  // Calls of the function at `entry`, which must be a pure delay (see
  // pure_delay.h), are charged their measured cost and return at once.
  void add_pure_delay(std::uint32_t entry) {
    delays_.push_back(Delay{entry, 0, 0, 0, {}});
    update_break(entry);
  }
  std::uint64_t delays_skipped() const { return delays_skipped_; }
  // Counts every instruction the core retires into `counts` (see
  // Engine::set_coverage; nullptr: stop). A skipped delay call is credited
  // the instructions its measured call ran, as though it had run; skipped
  // polling and "b ." spinning are not counted. Our own engine only.
  void set_coverage(CoverageCounts* counts);
  // The lowest address the stack may reach; below it the run stops with a fault.
  void set_stack_limit(std::uint32_t bottom) {
    stack_limit_ = bottom;
    engine_->set_stack_limit(bottom);
  }

  // Timing (see sim/cpu/README.md). With the cycle model (the default for
  // boards) instructions take their Cortex-M3 cycles, each lasting one
  // period of HCLK, and bus accesses their wait states; without it every
  // instruction takes one cycle at a fixed 72 MHz, as the Unicorn reference
  // does. Unicorn refuses the cycle model (std::invalid_argument).
  void set_cycle_model(bool on);
  bool cycle_model() const { return cycle_model_; }
  // The core clock, as the RCC's clock tree gives it.
  void set_hclk(std::uint32_t hz);
  std::uint32_t hclk_hz() const { return hclk_hz_; }
  // FLASH_ACR.LATENCY and PRFTBE.
  void set_flash_access(unsigned wait_states, bool prefetch);
  // Wait states of device accesses beyond the load or store's own cycles
  // (charged under the cycle model); null: none.
  void set_bus_timing(BusTiming* timing) {
    memory_.assign_bus_ports(timing);
    bus_timing_ = timing;
    timed_bus_ = cycle_model_ ? timing : nullptr;
  }
  // The core's cycles since power-on: instructions, exception entries and
  // returns, wait states, and the cycles of skipped polling and delay loops
  // (what DWT_CYCCNT counts while enabled).
  std::uint64_t core_cycles() const { return engine_->cycles() + skipped_cycles_; }

  // Copies the image into flash and SRAM (a debugger's load).
  void load(const ElfImage& image);
  // Power-on reset of the core: NVIC, SysTick, SP and PC from the vector table.
  void reset();

  // Runs until the board time reaches `deadline` or something stops the run.
  StopReason run_until(Cycles deadline);
  // Runs exactly one instruction (or enters the exception that is due, which
  // leaves the PC on the handler's first instruction), charging its cycle.
  // Returns what stopped the step early, if anything: a fault, the deadline
  // already reached, a reset request, a BKPT, or a watched address reached.
  // (The Unicorn engine treats an IT block with the instructions it guards as one.)
  // A watched address the step arrives at stops the next run_until() at once.
  std::optional<StopReason> step(Cycles deadline);
  // Ends the run_until() under way at the next instruction boundary, which
  // returns TimeLimit as though its deadline had come (a front end's check
  // that has its answer). Without a run under way it does nothing.
  void request_stop() {
    stop(StopReason::TimeLimit);
    engine_->request_exit();
  }
  // Stops the run when execution reaches `address` (a function's entry).
  // Watches may come and go while the run is stopped (a debugger's breakpoints).
  void watch(std::uint32_t address);
  void unwatch(std::uint32_t address);
  bool watching(std::uint32_t address) const {
    return std::find(watched_.begin(), watched_.end(), address) != watched_.end();
  }
  std::uint32_t watch_hit() const { return watch_hit_; }
  // Stops the run after an instruction whose data access of `access` touches
  // [address, address + size) (a debugger's watchpoints).
  void watch_data(std::uint32_t address, std::uint32_t size, WatchAccess access) {
    engine_->set_data_watch(address, size, access, true);
  }
  void unwatch_data(std::uint32_t address, std::uint32_t size, WatchAccess access) {
    engine_->set_data_watch(address, size, access, false);
  }
  const DataWatchHit& data_watch_hit() const { return data_watch_hit_; }

  // Fault or lockup details for the user (registers, symbol, stacked frame).
  const std::string& fault_report() const { return fault_report_; }
  void set_symbols(const ElfImage* image) { fault_.set_symbols(image); }

  // Registers: 0..12, 13 SP, 14 LR, 15 PC.
  std::uint32_t reg(unsigned n) const { return engine_->reg(n); }
  void set_reg(unsigned n, std::uint32_t value) {
    if (n == 15) scheduler_.cancel_skip();  // elsewhere: not the polling loop any more
    engine_->set_reg(n, value);
  }
  std::uint32_t xpsr() const { return engine_->sysreg(SysReg::Xpsr); }
  void set_xpsr(std::uint32_t value) { engine_->set_sysreg(SysReg::Xpsr, value); }
  std::uint32_t sysreg(SysReg r) const { return engine_->sysreg(r); }
  void set_sysreg(SysReg r, std::uint32_t value) { engine_->set_sysreg(r, value); }

  std::uint32_t read32(std::uint32_t address) const;
  void write32(std::uint32_t address, std::uint32_t value);
  void read_memory(std::uint32_t address, void* out, std::size_t size) const;
  void write_memory(std::uint32_t address, const void* data, std::size_t size);
  // A debugger's read: like read_memory() (peripheral reads reach the models,
  // as on the real chip), but never taken for a step of a polling loop.
  void debug_read_memory(std::uint32_t address, void* out, std::size_t size);

  Clock& clock() { return clock_; }
  Nvic& nvic() { return nvic_; }
  SysTick& systick() { return systick_; }
  std::uint64_t instructions() const { return engine_->instructions() + instructions_charged_; }
  // Of those, the ones the engine executed (not skipped with a delay loop).
  std::uint64_t instructions_executed() const { return engine_->instructions(); }
  // Of those, the ones our engine ran in translated code.
  std::uint64_t instructions_translated() const;
  std::string engine_name() const { return engine_->name(); }
  std::uint64_t exceptions_taken() const { return exceptions_.taken(); }

 private:
  // What one call of a delay adds to the coverage counts: (index, reached, not taken).
  struct CountDelta {
    std::uint32_t index;
    std::uint64_t reached, not_taken;
  };
  struct Delay {
    std::uint32_t entry;
    std::uint64_t instructions;  // of one call; 0 until the first call measured it
    std::uint64_t cycles;        // the core cycles of one call
    Cycles ticks;                // their board time at the present core clock, rounded up
    std::vector<CountDelta> counted;  // measured while coverage was on
  };
  struct Measurement {
    std::size_t delay;
    std::uint32_t return_address;
    std::uint64_t instructions, cycles, exceptions;
    CoverageCounts counts_before;  // empty without coverage
  };

  // EngineHost: accesses outside flash and SRAM.
  bool mmio_read(std::uint32_t address, unsigned size, std::uint32_t& value) override;
  bool mmio_write(std::uint32_t address, unsigned size, std::uint32_t value) override;
  // EngineHost: a delay call is skipped inside the run; any other break is
  // seen to here and ends the run. (A step never reaches one: it starts past
  // a break at its PC and retires one instruction.)
  bool at_break(std::uint32_t pc) override;

  // Kept out of the access path (its strings would weigh on every access).
  [[gnu::cold, gnu::noinline]] void report_unmodelled(std::uint32_t address, unsigned size, bool write,
                                                      std::uint32_t value);
  void after_access(MmioDevice* device) {
    // Most accesses (pixels, pin toggles) change no interrupt and no deadline
    // and let the engine run on: one test of all three on that path. (A
    // moved deadline's note may be dropped when the run ends anyway: the
    // next run takes the scheduler's deadline afresh.)
    bool interrupts = nvic_.take_changed();
    bool moved = scheduler_.take_moved_earlier();
    if ((device == scs_) | interrupts | moved) [[unlikely]]
      interrupts_or_deadline_changed(device == scs_ || interrupts);
  }
  [[gnu::noinline]] void interrupts_or_deadline_changed(bool interrupts);
  void charge_wait_states(const MemoryMap::Slot& slot, bool write) {
    if (!timed_bus_) return;
    if (unsigned w = timed_bus_->port_wait_states(slot.bus_port, write, [this] { return core_cycles(); }))
      engine_->charge(w);
  }
  bool handle_exit(const Exit& exit);
  void service();
  void branch_to_self(std::uint32_t pc);
  void handle_fault(const Exit& exit);
  // Exception entry, return and faults; a failure stops the run with the model's report.
  void take_exception(unsigned exception, std::uint32_t return_address) {
    if (!exceptions_.enter(exception, return_address)) fault_stop();
  }
  void exception_return(std::uint32_t exc_return) {
    if (!exceptions_.leave(exc_return)) fault_stop();
  }
  void raise_fault(unsigned exception, std::uint32_t cfsr_bits, const std::string& what, std::uint32_t bfar = 0) {
    exceptions_.raise_fault(exception, cfsr_bits, what, bfar);
    fault_stop();
  }
  void fault_stop() {
    fault_report_ = exceptions_.report();
    stop(StopReason::Fault);
  }
  void stop(StopReason reason) {
    if (!stop_reason_) stop_reason_ = reason;
  }
  // Inlined into at_break(): they run at every call of a delay.
  [[gnu::always_inline]] inline bool shortcut_delay(std::uint32_t pc);
  [[gnu::noinline]] void start_measuring(std::size_t delay, std::uint32_t return_address);
  [[gnu::noinline]] void finish_measuring(std::uint32_t pc);
  [[gnu::noinline]] void credit_coverage(const Delay& d);
  // True: a delay call was skipped and execution goes on at its caller.
  [[gnu::always_inline]] inline bool on_break(std::uint32_t pc);
  Cycles delay_ticks(std::uint64_t cycles) const;
  void update_break(std::uint32_t address);
  std::string describe(std::uint32_t address) const { return fault_.describe(address); }
  void apply_timing();
  // Board time jumps to `t` while the core spins (a polling loop, "b ."):
  // its cycles count.
  void spin_to(Cycles t);
  // Core cycles of a taken branch to itself ("b ." stepped once).
  Cycles branch_to_self_cycles() const;

  Clock& clock_;
  Reporter& reporter_;
  MemoryMap memory_;
  Nvic nvic_;
  SysTick systick_;
  Scheduler scheduler_;
  std::unique_ptr<Engine> engine_;
  Dwt dwt_;
  FaultReport fault_;
  ExceptionModel exceptions_;
  bool cycle_model_ = false;
  std::uint32_t hclk_hz_ = kCoreHz;
  unsigned flash_wait_states_ = 0;
  bool prefetch_ = true;
  BusTiming* bus_timing_ = nullptr;
  BusTiming* timed_bus_ = nullptr;  // bus_timing_ while the cycle model is on: what an access charges
  const MmioDevice* scs_ = nullptr;  // exceptions_.scs(), asked once
  std::uint64_t skipped_cycles_ = 0;  // core cycles of board time skipped while the core spun
  std::uint32_t stack_limit_ = 0;

  bool pending_hint_ = false;  // an exception is pending but masked
  std::optional<StopReason> stop_reason_;
  std::optional<std::uint32_t> pass_break_at_;  // run the instruction there without stopping again
  bool break_seen_ = false;  // at_break() saw the break the engine stopped at
  std::uint32_t watch_hit_ = 0;
  DataWatchHit data_watch_hit_{};
  std::vector<std::uint32_t> watched_;  // a few: looked through at every break
  bool step_ended_ = false;  // the last stop was a step: a watch at the PC it reached counts on the next run
  std::vector<Delay> delays_;
  std::size_t last_delay_ = 0;  // index of the delay called last (a hint)
  std::optional<Measurement> measuring_;
  std::uint64_t delays_skipped_ = 0;
  // Charged without the engine running them: skipped delay calls, stepped "b .".
  std::uint64_t instructions_charged_ = 0;
  CoverageCounts* coverage_ = nullptr;
  std::string fault_report_;
};

}  // namespace kestrel::sim
