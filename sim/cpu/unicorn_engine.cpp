#include "sim/cpu/unicorn_engine.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <tuple>

#include "sim/cpu/unicorn_ids.h"

namespace kestrel::sim {

namespace {

using namespace unicorn;

constexpr std::uint16_t kBranchToSelf = 0xE7FE;

int sysreg_id(SysReg r) {
  switch (r) {
    case SysReg::Xpsr: return UC_ARM_REG_XPSR;
    case SysReg::Primask: return UC_ARM_REG_PRIMASK;
    case SysReg::Basepri: return UC_ARM_REG_BASEPRI;
    case SysReg::Faultmask: return UC_ARM_REG_FAULTMASK;
    case SysReg::Control: return UC_ARM_REG_CONTROL;
    case SysReg::Msp: return UC_ARM_REG_MSP;
    case SysReg::Psp: return UC_ARM_REG_PSP;
  }
  return UC_ARM_REG_INVALID;
}

class UnicornEngine final : public Engine {
 public:
  UnicornEngine(Clock& clock, EngineHost& host, const std::vector<MemoryRegion>& regions,
                const std::vector<MmioWindow>& windows)
      : clock_(clock), host_(host), regions_(regions) {
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), "open");
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "select Cortex-M3");
    for (const MemoryRegion& r : regions_) {
      std::uint32_t prot = UC_PROT_READ | (r.writable ? UC_PROT_WRITE : 0) | (r.executable ? UC_PROT_EXEC : 0);
      check(uc_mem_map_ptr(uc_, r.base, r.size, prot, r.bytes), "map memory");
    }
    for (const MmioWindow& w : windows) {
      contexts_.push_back(std::make_unique<WindowContext>(WindowContext{this, w.base}));
      check(uc_mmio_map(uc_, w.base, w.size, mmio_read_cb, contexts_.back().get(), mmio_write_cb,
                        contexts_.back().get()),
            "map peripherals");
    }
    add_hook(UC_HOOK_BLOCK, reinterpret_cast<void*>(block_cb));
    add_hook(UC_HOOK_INTR, reinterpret_cast<void*>(intr_cb));
    add_hook(UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(invalid_cb));
  }
  ~UnicornEngine() override { uc_close(uc_); }

  std::string name() const override { return "unicorn"; }

  std::uint32_t reg(unsigned n) const override {
    std::uint32_t v = 0;
    uc_reg_read(uc_, kRegIds[n], &v);
    return v;
  }
  void set_reg(unsigned n, std::uint32_t value) override { uc_reg_write(uc_, kRegIds[n], &value); }
  std::uint32_t sysreg(SysReg r) const override {
    std::uint32_t v = 0;
    uc_reg_read(uc_, sysreg_id(r), &v);
    return v;
  }
  void set_sysreg(SysReg r, std::uint32_t value) override { uc_reg_write(uc_, sysreg_id(r), &value); }

  void set_traps(bool, bool) override {}  // see the header: out of reach
  void clear_exclusive() override {}      // the library clears its monitor on exception entry and return
  void set_stack_limit(std::uint32_t bottom) override { stack_limit_ = bottom; }

  void set_break(std::uint32_t address, bool on) override {
    auto it = breaks_.find(address);
    if (on == (it != breaks_.end())) return;
    if (on) {
      std::size_t h;
      check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(break_cb), this, address, address), "break");
      breaks_[address] = h;
    } else {
      check(uc_hook_del(uc_, it->second), "unbreak");
      breaks_.erase(it);
    }
    // The library decides at translation whether an instruction calls a code
    // hook: code translated before the change must be translated again.
    drop_translations(address, 4);
  }

  void set_data_watch(std::uint32_t address, std::uint32_t size, WatchAccess access, bool on) override {
    auto key = std::make_tuple(address, std::max(size, 1u), int(access));
    auto it = data_watches_.find(key);
    if (on == (it != data_watches_.end())) return;
    if (!on) {
      check(uc_hook_del(uc_, it->second), "unwatch data");
      data_watches_.erase(it);
      return;
    }
    int type = (access == WatchAccess::Read ? 0 : UC_HOOK_MEM_WRITE) | (access == WatchAccess::Write ? 0 : UC_HOOK_MEM_READ);
    std::size_t h;
    check(uc_hook_add(uc_, &h, type, reinterpret_cast<void*>(data_watch_cb), this, address,
                      std::uint64_t(address) + std::get<1>(key) - 1),
          "watch data");
    data_watches_[key] = h;
  }

  void code_changed(std::uint32_t address, std::uint32_t size) override {
    drop_translations(address, size);
    block_counts_.fill(BlockCount{});
  }

  Exit run(Cycles deadline, std::uint64_t max_instructions, bool ignore_break_at_start) override {
    deadline_ = deadline;
    exit_.reset();
    resume_pc_.reset();
    bad_access_.reset();
    exit_requested_ = false;
    std::uint32_t pc = reg(15);
    ignore_break_at_ = ignore_break_at_start ? std::optional<std::uint32_t>(pc) : std::nullopt;
    masks_ = masks();
    if (max_instructions == 1) return step(pc);
    uc_err err = uc_emu_start(uc_, pc | 1, kNeverReached, 0, 0);
    return after_stop(err);
  }

  void request_exit() override { exit_requested_ = true; }
  // The library's run cannot take a new deadline: it stops and is given it.
  void lower_deadline(Cycles) override { request_exit(); }
  std::uint64_t instructions() const override { return instructions_; }
  void set_timing(const CoreTiming& timing) override {
    if (timing.cycle_model || timing.ticks_num != 1 || timing.ticks_den != 1)
      throw std::invalid_argument("the Unicorn engine has no cycle model: it takes one 72 MHz cycle per instruction");
  }
  void set_coverage(CoverageCounts* counts) override {
    if (counts != nullptr) throw std::invalid_argument("the Unicorn engine counts no coverage: use our own engine");
  }
  void charge(Cycles cycles) override {
    charged_ += cycles;
    clock_.advance(cycles);
  }
  std::uint64_t cycles() const override { return instructions() + charged_; }

 private:
  struct WindowContext {
    UnicornEngine* engine;
    std::uint32_t base;
  };
  struct BlockCount {
    std::uint32_t address = 0, size = 0;
    unsigned count = 0;
  };

  static std::uint64_t mmio_read_cb(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
    auto* ctx = static_cast<WindowContext*>(user);
    std::uint32_t value = 0;
    std::uint32_t address = ctx->base + std::uint32_t(offset);
    if (!ctx->engine->host_.mmio_read(address, size, value)) ctx->engine->bus_error(address, false);
    return value;
  }
  static void mmio_write_cb(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
    auto* ctx = static_cast<WindowContext*>(user);
    std::uint32_t address = ctx->base + std::uint32_t(offset);
    if (!ctx->engine->host_.mmio_write(address, size, std::uint32_t(value))) ctx->engine->bus_error(address, true);
  }
  static void block_cb(uc_engine*, std::uint64_t address, std::uint32_t size, void* user) {
    static_cast<UnicornEngine*>(user)->on_block(std::uint32_t(address), size);
  }
  static void intr_cb(uc_engine*, std::uint32_t intno, void* user) {
    static_cast<UnicornEngine*>(user)->on_interrupt(intno);
  }
  static bool invalid_cb(uc_engine*, uc_mem_type type, std::uint64_t address, int, std::int64_t, void* user) {
    auto* self = static_cast<UnicornEngine*>(user);
    bool fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
    bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
    self->bad_access_ = Exit{Exit::Fault, fetch ? FaultKind::FetchBusError : FaultKind::DataBusError,
                             std::uint32_t(address), write};
    return false;
  }
  static void step_cb(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
    auto* self = static_cast<UnicornEngine*>(user);
    if (++self->step_instructions_ > 1) self->end_step(std::uint32_t(address));
  }
  // The library stops at the end of the translated block, not after the
  // accessing instruction: the PC of a data watch stop is only that precise.
  static void data_watch_cb(uc_engine*, uc_mem_type type, std::uint64_t address, int, std::int64_t, void* user) {
    auto* self = static_cast<UnicornEngine*>(user);
    if (self->stepping_ || self->exit_) return;
    self->exit_ = Exit{Exit::DataWatch, FaultKind::DataBusError, std::uint32_t(address), type == UC_MEM_WRITE};
    uc_emu_stop(self->uc_);
  }
  static void break_cb(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
    static_cast<UnicornEngine*>(user)->on_break(std::uint32_t(address));
  }

  void add_hook(int type, void* callback) {
    std::size_t h;
    check(uc_hook_add(uc_, &h, type, callback, this, 1, 0), "hook");
  }

  std::array<std::uint32_t, 3> masks() const {
    return {sysreg(SysReg::Primask), sysreg(SysReg::Basepri), sysreg(SysReg::Faultmask)};
  }

  void bus_error(std::uint32_t address, bool write) {
    if (!bad_access_) bad_access_ = Exit{Exit::Fault, FaultKind::DataBusError, address, write};
    uc_emu_stop(uc_);
  }

  // Ends the run before the block or instruction at `pc` runs. The library
  // does not keep the PC up to date across chained blocks, so the place to
  // resume is recorded.
  void stop_before(std::uint32_t pc, Exit exit) {
    if (exit_) return;
    resume_pc_ = pc;
    exit_ = exit;
    uc_emu_stop(uc_);
  }

  // Called before each translated block runs; every check is made at the
  // block's start and the whole block is charged at once.
  void on_block(std::uint32_t pc, std::uint32_t size) {
    if (stepping_) {
      // A second block means the stepped instruction has completed.
      if (++step_blocks_ > 1) end_step(pc);
      return;
    }
    bool ignore_break = ignore_break_at_ == pc;
    ignore_break_at_.reset();
    if (exit_requested_) return stop_before(pc, Exit{Exit::Yield});
    if (clock_.now() >= deadline_) return stop_before(pc, Exit{Exit::Deadline});
    if (stack_limit_ && reg(13) < stack_limit_) return stop_before(pc, Exit{Exit::StackLimit});
    if (masks() != masks_) return stop_before(pc, Exit{Exit::Yield});
    if (!ignore_break && breaks_.count(pc)) return stop_before(pc, Exit{Exit::Break});
    if (ignore_break) block_start_break_passed_ = pc;
    if (size == 2) {
      std::uint16_t hw = 0;
      uc_mem_read(uc_, pc, &hw, 2);
      if (hw == kBranchToSelf) return stop_before(pc, Exit{Exit::BranchToSelf});
    }
    unsigned n = block_count(pc, size);
    instructions_ += n;
    clock_.advance(n);
  }

  // Breaks inside a block (a block's first instruction is seen by on_block()).
  void on_break(std::uint32_t pc) {
    if (stepping_) return;
    if (ignore_break_at_ == pc) {
      ignore_break_at_.reset();
      return;
    }
    if (block_start_break_passed_ == pc) {
      block_start_break_passed_.reset();
      return;
    }
    stop_before(pc, Exit{Exit::Break});
  }

  void on_interrupt(std::uint32_t intno) {
    std::uint32_t pc = reg(15);
    Exit x{Exit::Fault};
    switch (intno) {
      case kExcpExceptionExit: x = Exit{Exit::ExceptionReturn, {}, pc | 1}; break;  // reported with bit 0 clear
      case kExcpSwi: x = Exit{Exit::SupervisorCall}; break;  // the PC is already past the SVC
      case kExcpBkpt: x = Exit{Exit::Breakpoint}; break;
      case kExcpUdef: x.fault = FaultKind::UndefinedInstruction; break;
      case kExcpNoCoprocessor: x.fault = FaultKind::NoCoprocessor; break;
      case kExcpInvalidState: x.fault = FaultKind::InvalidState; break;
      case kExcpUnaligned: x.fault = FaultKind::Unaligned; break;
      case kExcpPrefetchAbort: x = Exit{Exit::Fault, FaultKind::FetchBusError, pc}; break;
      case kExcpDataAbort: x = Exit{Exit::Fault, FaultKind::DataBusError, 0}; break;
      default: x.fault = FaultKind::UndefinedInstruction; break;
    }
    if (!exit_) exit_ = x;
    uc_emu_stop(uc_);
  }

  void end_step(std::uint32_t pc) {
    if (resume_pc_) return;
    resume_pc_ = pc;
    uc_emu_stop(uc_);
  }

  // One instruction: a code hook on every instruction ends the run before
  // the second one. Hooks reach only code translated while they exist: the
  // block at the PC is translated afresh, and a branch into a block
  // translated earlier is caught by the block hook. The library treats an
  // IT block with the instructions it guards as one.
  Exit step(std::uint32_t pc) {
    std::size_t hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(step_cb), this, 1, 0), "step hook");
    drop_translations(pc, 4);
    stepping_ = true;
    step_blocks_ = step_instructions_ = 0;
    uc_err err = uc_emu_start(uc_, pc | 1, kNeverReached, 0, 0);
    stepping_ = false;
    uc_hook_del(uc_, hook);
    ++instructions_;
    clock_.advance(1);
    Exit x = after_stop(err);
    return x.kind == Exit::Yield ? Exit{Exit::Deadline} : x;
  }

  Exit after_stop(uc_err err) {
    block_start_break_passed_.reset();
    if (resume_pc_) set_reg(15, *resume_pc_);
    if (exit_) return *exit_;
    if (bad_access_) return *bad_access_;
    if (err == UC_ERR_INSN_INVALID) return Exit{Exit::Fault, FaultKind::UndefinedInstruction};
    if (err != UC_ERR_OK) throw std::runtime_error(std::string("unicorn: ") + uc_strerror(err));
    return Exit{Exit::Yield};
  }

  const std::uint8_t* code_at(std::uint32_t address, std::uint32_t size) const {
    for (const MemoryRegion& r : regions_)
      if (address >= r.base && address - r.base + size <= r.size) return r.bytes + (address - r.base);
    return nullptr;
  }

  unsigned block_count(std::uint32_t pc, std::uint32_t size) {
    // Code in read-only memory never changes under the library: its blocks' counts are cached.
    BlockCount& cached = block_counts_[(pc >> 1) % block_counts_.size()];
    if (cached.address == pc && cached.size == size) return cached.count;
    unsigned n = 0;
    const std::uint8_t* code = code_at(pc, size);
    if (!code) return std::max(1u, size / 2);
    for (std::uint32_t i = 0; i < size; ++n) {
      std::uint16_t hw = std::uint16_t(code[i] | code[i + 1] << 8);
      // 0b11101, 0b11110 and 0b11111 in the top five bits start a 32-bit instruction.
      i += (hw >> 11) >= 0x1D ? 4 : 2;
    }
    n = std::max(1u, n);
    for (const MemoryRegion& r : regions_)
      if (pc >= r.base && pc - r.base < r.size && !r.writable) cached = {pc, size, n};
    return n;
  }

  void drop_translations(std::uint32_t address, std::uint32_t size) {
    if (instructions_ == 0) return;  // nothing translated yet
    // Memory seen at two addresses (flash and its alias at 0) is translated separately at each.
    for (const MemoryRegion& r : regions_) {
      for (const MemoryRegion& alias : regions_) {
        if (alias.bytes != r.bytes || address < r.base || address - r.base >= r.size) continue;
        std::uint64_t a = alias.base + (address - r.base);
        uc_ctl_remove_cache(uc_, a, a + size);
      }
    }
  }

  std::uint64_t charged_ = 0;
  Clock& clock_;
  EngineHost& host_;
  std::vector<MemoryRegion> regions_;
  uc_engine* uc_ = nullptr;
  std::vector<std::unique_ptr<WindowContext>> contexts_;
  std::map<std::uint32_t, std::size_t> breaks_;  // address -> its code hook
  std::map<std::tuple<std::uint32_t, std::uint32_t, int>, std::size_t> data_watches_;  // (address, size, access) -> hook
  std::array<BlockCount, 4096> block_counts_{};
  std::uint64_t instructions_ = 0;
  std::uint32_t stack_limit_ = 0;

  // State of the run in progress.
  Cycles deadline_ = 0;
  bool exit_requested_ = false;
  std::array<std::uint32_t, 3> masks_{};
  std::optional<Exit> exit_, bad_access_;
  std::optional<std::uint32_t> resume_pc_, ignore_break_at_, block_start_break_passed_;
  bool stepping_ = false;
  unsigned step_blocks_ = 0, step_instructions_ = 0;
};

}  // namespace

std::unique_ptr<Engine> make_unicorn_engine(Clock& clock, EngineHost& host, const std::vector<MemoryRegion>& regions,
                                            const std::vector<MmioWindow>& windows) {
  return std::make_unique<UnicornEngine>(clock, host, regions, windows);
}

}  // namespace kestrel::sim
