// The Cortex-M3 core of the STM32F103 on the Unicorn engine.
//
// Unicorn executes the Thumb-2 instructions; everything around them is ours:
// the memory map, virtual time (one cycle per instruction), the exception
// model (entry, return, tail-chaining, fault escalation), the NVIC, SysTick
// and SCB, and the reports when the firmware faults or locks up.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/base/clock.h"
#include "sim/base/device.h"
#include "sim/base/report.h"
#include "sim/cpu/elf_image.h"
#include "sim/cpu/nvic.h"
#include "sim/cpu/systick.h"

struct uc_struct;

namespace kestrel::sim {

struct MmioContext;

struct MemoryMap {
  static constexpr std::uint32_t kFlashBase = 0x08000000;
  static constexpr std::uint32_t kFlashSize = 512 * 1024;
  static constexpr std::uint32_t kSystemMemoryBase = 0x1FFFF000;  // boot loader ROM and option bytes
  static constexpr std::uint32_t kSramBase = 0x20000000;
  static constexpr std::uint32_t kSramSize = 64 * 1024;
  static constexpr std::uint32_t kPeripheralBase = 0x40000000;
  static constexpr std::uint32_t kPeripheralSize = 0x30000;
  static constexpr std::uint32_t kFsmcBank1Region4 = 0x6C000000;
  static constexpr std::uint32_t kFsmcRegionSize = 0x04000000;
  static constexpr std::uint32_t kFsmcRegisters = 0xA0000000;
  static constexpr std::uint32_t kScsBase = 0xE000E000;
};

enum class StopReason {
  TimeLimit,    // the requested board time was reached
  Watchpoint,   // execution reached a watched address (see watch())
  Fault,        // a fault escalated to HardFault, or the core locked up
  Idle,         // an endless loop that nothing can ever leave
  Breakpoint,   // a BKPT instruction
  Reset,        // the firmware requested a system reset
};

class CortexM3 {
 public:
  CortexM3(Clock& clock, Reporter& reporter);
  ~CortexM3();
  CortexM3(const CortexM3&) = delete;
  CortexM3& operator=(const CortexM3&) = delete;

  // Memory-mapped models. `base` and `size` must lie inside one of the
  // peripheral windows of MemoryMap (APB/AHB peripherals, FSMC bank 1
  // region 4, FSMC registers).
  void map_device(std::uint32_t base, std::uint32_t size, MmioDevice& device);
  // Models whose next_event()/update() the core drives besides the mapped ones.
  void add_timed(Timed& model) { timed_.push_back(&model); }
  // Calls of the function at `entry`, which must be a pure delay (see
  // pure_delay.h), are charged their measured cost and return at once.
  void add_pure_delay(std::uint32_t entry) {
    delays_.push_back(Delay{entry, 0});
    delays_lowest_ = std::min(delays_lowest_, entry);
    delays_highest_ = std::max(delays_highest_, entry);
  }
  std::uint64_t delays_skipped() const { return delays_skipped_; }
  // The lowest address the stack may reach; below it the run stops with a fault.
  void set_stack_limit(std::uint32_t bottom) { stack_limit_ = bottom; }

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
  // The engine treats an IT block with the instructions it guards as one.
  // A watched address the step arrives at stops the next run_until() at once.
  std::optional<StopReason> step(Cycles deadline);
  // Stops the run when execution reaches `address` (a function's entry).
  // Watches may come and go while the run is stopped (a debugger's breakpoints).
  void watch(std::uint32_t address);
  void unwatch(std::uint32_t address);
  bool watching(std::uint32_t address) const { return watched_.count(address) != 0; }
  std::uint32_t watch_hit() const { return watch_hit_; }

  // Fault or lockup details for the user (registers, symbol, stacked frame).
  const std::string& fault_report() const { return fault_report_; }
  void set_symbols(const ElfImage* image) { symbols_ = image; }

  // Registers: 0..12, 13 SP, 14 LR, 15 PC.
  std::uint32_t reg(unsigned n) const;
  void set_reg(unsigned n, std::uint32_t value);
  std::uint32_t xpsr() const;
  void set_xpsr(std::uint32_t value);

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
  std::uint64_t instructions() const { return instructions_; }
  std::uint64_t exceptions_taken() const { return exceptions_taken_; }

  // Internal: callbacks from the engine.
  void on_block(std::uint64_t address, std::uint32_t size);
  void on_interrupt(std::uint32_t intno);
  void on_invalid_memory(int type, std::uint64_t address, int size);
  void on_watch(std::uint64_t address);
  void on_step(std::uint64_t address);
  std::uint64_t mmio_read(std::uint32_t address, unsigned size);
  void mmio_write(std::uint32_t address, unsigned size, std::uint64_t value);

 private:
  class Scs;
  struct Slot {
    MmioDevice* device = nullptr;
    std::uint32_t device_base = 0;
  };
  struct Window {
    std::uint32_t base;
    std::uint32_t size;
    std::vector<Slot> slots;  // one per 1 KiB
  };

  void map_window(std::uint32_t base, std::uint32_t size);
  std::uint64_t dispatch_read(std::uint32_t address, unsigned size);
  void after_access(MmioDevice* device);
  Window* window_for(std::uint32_t address);
  unsigned count_instructions(std::uint32_t address, std::uint32_t size) const;
  void service();
  void recompute_deadline();
  int execution_priority() const;
  unsigned exception_to_take() const;
  bool no_future_events() const;
  std::string disassemble(std::uint32_t address) const;
  void handle_cpu_exception(std::uint32_t intno);
  void handle_engine_error(int err);
  void take_exception(unsigned exception, std::uint32_t return_address);
  void exception_return(std::uint32_t exc_return);
  void raise_fault(unsigned exception, std::uint32_t cfsr_bits, const std::string& what, std::uint32_t bfar = 0);
  void stop(StopReason reason);
  void stop_before_block(std::uint32_t pc, StopReason reason);
  void drop_translations(std::uint32_t address, std::size_t size);
  void end_step(std::uint32_t pc);
  void after_engine_stop(int err);
  std::string describe(std::uint32_t address) const;
  std::string register_dump() const;

  Clock& clock_;
  Reporter& reporter_;
  uc_struct* uc_ = nullptr;
  std::unique_ptr<Scs> scs_;
  Nvic nvic_;
  SysTick systick_;
  std::vector<std::uint8_t> flash_;
  std::vector<std::uint8_t> sram_;
  std::vector<std::uint8_t> system_memory_;
  std::vector<Window> windows_;
  std::vector<std::unique_ptr<MmioContext>> contexts_;
  std::vector<Timed*> timed_;  // everything with next_event(), SysTick aside
  std::uint32_t stack_limit_ = 0;
  const ElfImage* symbols_ = nullptr;

  Cycles run_deadline_ = 0;
  Cycles deadline_ = 0;       // earliest of run deadline and device events
  bool recheck_ = true;       // something may have changed pending interrupts
  Cycles pending_skip_ = kNever;  // a confirmed polling loop may jump here
  std::uint32_t last_access_ = 0xFFFFFFFF, last_pc_ = 0;
  std::uint64_t last_value_ = 0;
  bool pending_hint_ = false; // an exception is pending but masked
  std::optional<StopReason> stop_reason_;
  std::optional<std::uint32_t> exc_return_;
  std::optional<std::uint32_t> cpu_exception_;
  std::optional<std::pair<int, std::uint64_t>> bad_access_;
  std::uint32_t watch_hit_ = 0;
  std::map<std::uint32_t, std::size_t> watched_;  // address -> its code hook
  bool stepping_ = false;                         // inside step(): one instruction, charged there
  unsigned step_blocks_ = 0, step_instructions_ = 0;  // begun by the step so far
  bool step_ended_ = false;  // the last stop was a step: a watch at the PC it reached counts on the next run
  std::optional<std::uint64_t> ignore_watch_at_;  // resuming at a watched address
  std::optional<std::uint32_t> resume_pc_;        // where a stop inside a hook left off
  std::uint32_t block_pc_ = 0;                    // start of the block about to run
  struct Delay {
    std::uint32_t entry;
    std::uint64_t cost;  // instructions of one call; 0 until the first call measured it
  };
  struct Measurement {
    std::size_t delay;
    std::uint32_t return_address;
    std::uint64_t instructions, exceptions;
  };
  bool shortcut_delay(std::uint32_t pc);
  std::vector<Delay> delays_;
  std::optional<Measurement> measuring_;
  std::uint64_t delays_skipped_ = 0;
  std::uint32_t delays_lowest_ = 0xFFFFFFFF, delays_highest_ = 0;
  struct BlockCount {
    std::uint32_t address = 0, size = 0;
    unsigned count = 0;
  };
  std::array<BlockCount, 4096> block_counts_{};
  std::string fault_report_;
  std::uint64_t instructions_ = 0;
  std::uint64_t exceptions_taken_ = 0;
  std::vector<std::size_t> hooks_;
};

}  // namespace kestrel::sim
