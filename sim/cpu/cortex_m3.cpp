#include "sim/cpu/cortex_m3.h"

#include <capstone/capstone.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "sim/base/duration.h"

namespace kestrel::sim {

// What the engine hands back to the MMIO callbacks of one window.
struct MmioContext {
  CortexM3* cpu;
  std::uint32_t base;
};

namespace {

// Exception numbers Unicorn reports through its interrupt hook (QEMU's EXCP_*).
constexpr std::uint32_t kExcpUdef = 1;
constexpr std::uint32_t kExcpSwi = 2;
constexpr std::uint32_t kExcpPrefetchAbort = 3;
constexpr std::uint32_t kExcpDataAbort = 4;
constexpr std::uint32_t kExcpBkpt = 7;
constexpr std::uint32_t kExcpExceptionExit = 8;
constexpr std::uint32_t kExcpNoCoprocessor = 17;
constexpr std::uint32_t kExcpInvalidState = 18;
constexpr std::uint32_t kExcpUnaligned = 22;

// Fault status bits (CFSR = UFSR:BFSR:MMFSR, HFSR).
constexpr std::uint32_t kIbusErr = 1u << 8;
constexpr std::uint32_t kPreciseErr = 1u << 9;
constexpr std::uint32_t kStkErr = 1u << 12;
constexpr std::uint32_t kBfarValid = 1u << 15;
constexpr std::uint32_t kUndefInstr = 1u << 16;
constexpr std::uint32_t kInvState = 1u << 17;
constexpr std::uint32_t kInvPc = 1u << 18;
constexpr std::uint32_t kNoCp = 1u << 19;
constexpr std::uint32_t kUnaligned = 1u << 24;
constexpr std::uint32_t kHfsrForced = 1u << 30;
constexpr std::uint32_t kHfsrVectTbl = 1u << 1;

// Exception entry and return take 12 cycles on the Cortex-M3 with zero-wait memory.
constexpr Cycles kEntryCycles = 12;
constexpr Cycles kReturnCycles = 12;

// Where uc_emu_start is told to stop; never reached (not executable memory).
constexpr std::uint64_t kNeverReached = 0xEFFFFFFE;

constexpr std::uint16_t kBranchToSelf = 0xE7FE;  // "b ." in Thumb

const char* exception_name(unsigned e) {
  switch (e) {
    case kNmi: return "NMI";
    case kHardFault: return "HardFault";
    case kMemManage: return "MemManage";
    case kBusFault: return "BusFault";
    case kUsageFault: return "UsageFault";
    case kSvCall: return "SVCall";
    case kDebugMonitor: return "DebugMonitor";
    case kPendSv: return "PendSV";
    case kSysTickException: return "SysTick";
  }
  return e >= kFirstIrq ? "IRQ" : "reserved";
}

std::uint64_t mmio_read_cb(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
  auto* ctx = static_cast<MmioContext*>(user);
  return ctx->cpu->mmio_read(ctx->base + std::uint32_t(offset), size);
}

void mmio_write_cb(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
  auto* ctx = static_cast<MmioContext*>(user);
  ctx->cpu->mmio_write(ctx->base + std::uint32_t(offset), size, value);
}

void block_cb(uc_engine*, std::uint64_t address, std::uint32_t size, void* user) {
  static_cast<CortexM3*>(user)->on_block(address, size);
}

void intr_cb(uc_engine*, std::uint32_t intno, void* user) { static_cast<CortexM3*>(user)->on_interrupt(intno); }

bool invalid_cb(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t, void* user) {
  static_cast<CortexM3*>(user)->on_invalid_memory(type, address, size);
  return false;
}

void step_cb(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
  static_cast<CortexM3*>(user)->on_step(address);
}

void watch_cb(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
  static_cast<CortexM3*>(user)->on_watch(address);
}

void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
}

const int kRegIds[16] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,  UC_ARM_REG_R5,
                         UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
                         UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC};

}  // namespace

// The system control space: NVIC and SCB registers, with SysTick at 0x10..0x1F.
class CortexM3::Scs : public MmioDevice {
 public:
  Scs(Nvic& nvic, SysTick& systick) : nvic_(nvic), systick_(systick) {}
  std::string name() const override { return "SCS"; }
  void reset() override {}
  std::uint32_t read(std::uint32_t offset, unsigned size) override {
    std::uint32_t word = offset & ~3u;
    std::uint32_t v = (word >= 0x10 && word < 0x20) ? systick_.read(word - 0x10) : nvic_.read(word);
    return v >> (8 * (offset & 3)) & (size == 4 ? 0xFFFFFFFF : (1u << (8 * size)) - 1);
  }
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override {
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
      systick_.write(word - 0x10, value);
    else
      nvic_.write(word, value);
  }

 private:
  Nvic& nvic_;
  SysTick& systick_;
};

CortexM3::CortexM3(Clock& clock, Reporter& reporter)
    : clock_(clock),
      reporter_(reporter),
      nvic_(reporter),
      systick_(clock, reporter, [this] { nvic_.set_pending(kSysTickException); }),
      flash_(MemoryMap::kFlashSize, 0xFF),
      sram_(MemoryMap::kSramSize, 0),
      system_memory_(0x1000, 0xFF) {
  check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), "open");
  check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "select Cortex-M3");
  scs_ = std::make_unique<Scs>(nvic_, systick_);
  nvic_.set_reset_request_handler([this] { stop(StopReason::Reset); });

  // Main flash, and its alias at 0 (BOOT0 low boots from main flash).
  check(uc_mem_map_ptr(uc_, MemoryMap::kFlashBase, MemoryMap::kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()),
        "map flash");
  check(uc_mem_map_ptr(uc_, 0, MemoryMap::kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()), "map flash alias");
  check(uc_mem_map_ptr(uc_, MemoryMap::kSystemMemoryBase, system_memory_.size(), UC_PROT_READ | UC_PROT_EXEC,
                       system_memory_.data()),
        "map system memory");
  check(uc_mem_map_ptr(uc_, MemoryMap::kSramBase, MemoryMap::kSramSize, UC_PROT_ALL, sram_.data()), "map SRAM");
  // Bit-band aliases are not mapped: an access to them is reported as a bus fault.
  map_window(MemoryMap::kPeripheralBase, MemoryMap::kPeripheralSize);
  map_window(MemoryMap::kFsmcBank1Region4, MemoryMap::kFsmcRegionSize);
  map_window(MemoryMap::kFsmcRegisters, 0x1000);
  map_window(MemoryMap::kScsBase, 0x1000);
  std::fill(windows_.back().slots.begin(), windows_.back().slots.end(), Slot{scs_.get(), MemoryMap::kScsBase});

  std::size_t h;
  check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(block_cb), this, 1, 0), "block hook");
  hooks_.push_back(h);
  check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(intr_cb), this, 1, 0), "interrupt hook");
  hooks_.push_back(h);
  check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(invalid_cb), this, 1, 0), "memory hook");
  hooks_.push_back(h);
}

CortexM3::~CortexM3() {
  if (uc_) uc_close(uc_);
}

void CortexM3::map_window(std::uint32_t base, std::uint32_t size) {
  windows_.push_back(Window{base, size, std::vector<Slot>(size / 1024)});
  contexts_.push_back(std::make_unique<MmioContext>(MmioContext{this, base}));
  MmioContext* ctx = contexts_.back().get();
  check(uc_mmio_map(uc_, base, size, mmio_read_cb, ctx, mmio_write_cb, ctx), "map peripherals");
}

CortexM3::Window* CortexM3::window_for(std::uint32_t address) {
  for (auto& w : windows_)
    if (address >= w.base && address - w.base < w.size) return &w;
  return nullptr;
}

void CortexM3::map_device(std::uint32_t base, std::uint32_t size, MmioDevice& device) {
  Window* w = window_for(base);
  if (!w || base + size > w->base + w->size || (base - w->base) % 1024 || size % 1024)
    throw std::logic_error("device " + device.name() + " mapped outside the peripheral windows at " + hex(base));
  for (std::uint32_t a = base; a < base + size; a += 1024) w->slots[(a - w->base) / 1024] = Slot{&device, base};
  if (std::find(timed_.begin(), timed_.end(), &device) == timed_.end()) timed_.push_back(&device);
}

std::uint64_t CortexM3::mmio_read(std::uint32_t address, unsigned size) {
  std::uint64_t v = dispatch_read(address, size);
  // A device asks to skip time when a status flag it reports is not yet set.
  // Only a polling loop may be skipped: the same read from the same
  // instruction twice running, with no other access in between.
  Cycles skip = clock_.take_skip_request();
  std::uint32_t pc = reg(15);
  bool repeat = last_access_ == address && last_pc_ == pc && last_value_ == v;
  last_access_ = address;
  last_pc_ = pc;
  last_value_ = v;
  if (repeat && skip != kNever) pending_skip_ = std::min(pending_skip_, skip);
  return v;
}

void CortexM3::after_access(MmioDevice* device) {
  // Most accesses (pixels, pin toggles) change no interrupt and no deadline;
  // only then is the next block spared a full service().
  Cycles next = device->next_event();
  if (device == scs_.get() || next != kNever || nvic_.take_changed()) recheck_ = true;
  deadline_ = std::min(deadline_, next);
}

std::uint64_t CortexM3::dispatch_read(std::uint32_t address, unsigned size) {
  Window* w = window_for(address);
  Slot slot = w ? w->slots[(address - w->base) / 1024] : Slot{};
  if (!slot.device) {
    reporter_.report("bus", "r" + hex(address), "read of unmodelled address " + hex(address) + " (size " +
                                                    std::to_string(size) + ") at pc " + describe(reg(15)));
    return 0;
  }
  std::uint64_t v = slot.device->read(address - slot.device_base, size);
  after_access(slot.device);
  return v;
}

void CortexM3::mmio_write(std::uint32_t address, unsigned size, std::uint64_t value) {
  last_access_ = 0xFFFFFFFF;
  Window* w = window_for(address);
  Slot slot = w ? w->slots[(address - w->base) / 1024] : Slot{};
  if (!slot.device) {
    reporter_.report("bus", "w" + hex(address), "write of unmodelled address " + hex(address) + ": " +
                                                    hex(std::uint32_t(value)) + " at pc " + describe(reg(15)));
    return;
  }
  slot.device->write(address - slot.device_base, std::uint32_t(value), size);
  after_access(slot.device);
}

void CortexM3::load(const ElfImage& image) {
  for (const auto& seg : image.segments()) {
    std::uint32_t a = seg.load_address;
    std::size_t n = seg.bytes.size();
    if (a >= MemoryMap::kFlashBase && a - MemoryMap::kFlashBase + n <= MemoryMap::kFlashSize)
      std::memcpy(flash_.data() + (a - MemoryMap::kFlashBase), seg.bytes.data(), n);
    else if (a >= MemoryMap::kSramBase && a - MemoryMap::kSramBase + n <= MemoryMap::kSramSize)
      std::memcpy(sram_.data() + (a - MemoryMap::kSramBase), seg.bytes.data(), n);
    else
      throw ElfError(image.path() + ": a segment at " + hex(a) + " (" + std::to_string(n) +
                     " bytes) does not fit the STM32F103's 512 KiB flash or 64 KiB SRAM");
  }
  if (instructions_ > 0) {
    // Drop code translated from what was there before (a full flush would
    // clear the engine's whole 1 GiB translation buffer).
    uc_ctl_remove_cache(uc_, MemoryMap::kFlashBase, MemoryMap::kFlashBase + MemoryMap::kFlashSize);
    uc_ctl_remove_cache(uc_, 0, MemoryMap::kFlashSize);
  }
  symbols_ = &image;
}

void CortexM3::reset() {
  nvic_.reset();
  systick_.reset();
  for (int i = 0; i < 13; ++i) set_reg(i, 0);
  std::uint32_t sp, pc;
  std::memcpy(&sp, flash_.data(), 4);
  std::memcpy(&pc, flash_.data() + 4, 4);
  std::uint32_t zero = 0, xpsr = 0x01000000;
  uc_reg_write(uc_, UC_ARM_REG_PRIMASK, &zero);
  uc_reg_write(uc_, UC_ARM_REG_BASEPRI, &zero);
  uc_reg_write(uc_, UC_ARM_REG_FAULTMASK, &zero);
  uc_reg_write(uc_, UC_ARM_REG_CONTROL, &zero);
  uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
  set_reg(13, sp & ~3u);
  set_reg(14, 0xFFFFFFFF);
  set_reg(15, pc & ~1u);
  stop_reason_.reset();
  exc_return_.reset();
  cpu_exception_.reset();
  bad_access_.reset();
  fault_report_.clear();
  step_ended_ = false;
  recheck_ = true;
  if (!(pc & 1)) raise_fault(kUsageFault, kInvState, "reset vector " + hex(pc) + " is not a Thumb address");
}

std::uint32_t CortexM3::reg(unsigned n) const {
  std::uint32_t v = 0;
  uc_reg_read(uc_, kRegIds[n], &v);
  return v;
}

void CortexM3::set_reg(unsigned n, std::uint32_t value) { uc_reg_write(uc_, kRegIds[n], &value); }

std::uint32_t CortexM3::xpsr() const {
  std::uint32_t v = 0;
  uc_reg_read(uc_, UC_ARM_REG_XPSR, &v);
  return v;
}

void CortexM3::set_xpsr(std::uint32_t value) { uc_reg_write(uc_, UC_ARM_REG_XPSR, &value); }

void CortexM3::read_memory(std::uint32_t address, void* out, std::size_t size) const {
  if (uc_mem_read(uc_, address, out, size) != UC_ERR_OK)
    throw std::out_of_range("cannot read " + std::to_string(size) + " bytes at " + hex(address));
}

void CortexM3::write_memory(std::uint32_t address, const void* data, std::size_t size) {
  if (uc_mem_write(uc_, address, data, size) != UC_ERR_OK)
    throw std::out_of_range("cannot write " + std::to_string(size) + " bytes at " + hex(address));
  std::uint32_t flash_offset = address >= MemoryMap::kFlashBase ? address - MemoryMap::kFlashBase : address;
  if (flash_offset < MemoryMap::kFlashSize) {
    // A debugger patched code: forget what was translated and counted from it.
    drop_translations(address, size);
    block_counts_.fill(BlockCount{});
  }
}

void CortexM3::debug_read_memory(std::uint32_t address, void* out, std::size_t size) {
  // Two reads of a status register by the debugger must not look like the
  // firmware polling it: that would let the next run skip board time.
  auto last_access = last_access_;
  auto last_pc = last_pc_;
  auto last_value = last_value_;
  auto pending_skip = pending_skip_;
  auto restore = [&] {
    clock_.take_skip_request();
    last_access_ = last_access;
    last_pc_ = last_pc;
    last_value_ = last_value;
    pending_skip_ = pending_skip;
  };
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

void CortexM3::watch(std::uint32_t address) {
  if (watched_.count(address)) return;
  std::size_t h;
  check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(watch_cb), this, address, address), "watch");
  watched_[address] = h;
  // The engine decides at translation whether an instruction calls a code
  // hook: code translated before the watch existed must be translated again.
  drop_translations(address, 4);
}

void CortexM3::unwatch(std::uint32_t address) {
  auto it = watched_.find(address);
  if (it == watched_.end()) return;
  check(uc_hook_del(uc_, it->second), "unwatch");
  watched_.erase(it);
  drop_translations(address, 4);
}

void CortexM3::drop_translations(std::uint32_t address, std::size_t size) {
  if (instructions_ == 0) return;  // nothing translated yet
  // Flash is seen at 0x08000000 and through its alias at 0.
  std::uint32_t flash_offset = address >= MemoryMap::kFlashBase ? address - MemoryMap::kFlashBase : address;
  if (flash_offset < MemoryMap::kFlashSize) {
    uc_ctl_remove_cache(uc_, MemoryMap::kFlashBase + flash_offset, MemoryMap::kFlashBase + flash_offset + size);
    uc_ctl_remove_cache(uc_, flash_offset, flash_offset + size);
  } else {
    uc_ctl_remove_cache(uc_, address, std::uint64_t(address) + size);
  }
}

void CortexM3::on_step(std::uint64_t address) {
  if (++step_instructions_ > 1) end_step(std::uint32_t(address));
}

void CortexM3::end_step(std::uint32_t pc) {
  // Not a stop reason: the step simply ends before this instruction.
  if (resume_pc_) return;
  resume_pc_ = pc;
  uc_emu_stop(uc_);
}

void CortexM3::on_watch(std::uint64_t address) {
  if (ignore_watch_at_ == address) {
    ignore_watch_at_.reset();
    return;
  }
  watch_hit_ = std::uint32_t(address);
  stop_before_block(std::uint32_t(address), StopReason::Watchpoint);
}

unsigned CortexM3::count_instructions(std::uint32_t address, std::uint32_t size) const {
  const std::uint8_t* code = nullptr;
  std::uint32_t fo = address >= MemoryMap::kFlashBase ? address - MemoryMap::kFlashBase : address;
  if (fo + size <= MemoryMap::kFlashSize && (address < MemoryMap::kFlashSize || address >= MemoryMap::kFlashBase))
    code = flash_.data() + fo;
  else if (address >= MemoryMap::kSramBase && address - MemoryMap::kSramBase + size <= MemoryMap::kSramSize)
    code = sram_.data() + (address - MemoryMap::kSramBase);
  if (!code) return std::max(1u, size / 2);
  unsigned n = 0;
  for (std::uint32_t i = 0; i < size; ++n) {
    std::uint16_t hw = std::uint16_t(code[i] | code[i + 1] << 8);
    // 0b11101, 0b11110 and 0b11111 in the top five bits start a 32-bit instruction.
    i += (hw >> 11) >= 0x1D ? 4 : 2;
  }
  return std::max(1u, n);
}

void CortexM3::recompute_deadline() {
  Cycles d = std::min(run_deadline_, systick_.next_event());
  for (Timed* dev : timed_) d = std::min(d, dev->next_event());
  deadline_ = d;
}

void CortexM3::service() {
  Cycles now = clock_.now();
  if (stack_limit_ && reg(13) < stack_limit_ && !stop_reason_) {
    fault_report_ = "stack overflow at " + format_time(now) + ": sp " + hex(reg(13)) + " is below the stack's limit " +
                    hex(stack_limit_) + " (pc " + describe(block_pc_) + ")\n" + register_dump();
    stop_before_block(block_pc_, StopReason::Fault);
  }
  if (systick_.next_event() <= now) systick_.update(now);
  for (Timed* dev : timed_)
    if (dev->next_event() <= now) dev->update(now);
  recompute_deadline();
  pending_hint_ = nvic_.any_pending() && nvic_.next_to_take(Nvic::kThreadPriority + 1) != 0;
  recheck_ = false;
}

int CortexM3::execution_priority() const {
  std::uint32_t primask = 0, basepri = 0, faultmask = 0;
  uc_reg_read(uc_, UC_ARM_REG_PRIMASK, &primask);
  uc_reg_read(uc_, UC_ARM_REG_BASEPRI, &basepri);
  uc_reg_read(uc_, UC_ARM_REG_FAULTMASK, &faultmask);
  return nvic_.execution_priority(primask & 1, basepri, faultmask & 1);
}

unsigned CortexM3::exception_to_take() const { return nvic_.next_to_take(execution_priority()); }

void CortexM3::stop(StopReason reason) {
  if (!stop_reason_) stop_reason_ = reason;
  uc_emu_stop(uc_);
}

void CortexM3::on_block(std::uint64_t address, std::uint32_t size) {
  // Called before the block runs. Everything is decided at the block's start
  // time; a stop requested here keeps the block from running, and the engine
  // does not keep the PC up to date across chained blocks, so the resume
  // address is recorded (see stop_before_block()).
  std::uint32_t pc = std::uint32_t(address);
  block_pc_ = pc;
  if (stepping_) {
    // step() has checked everything and charges its one instruction; a
    // second block means the first instruction has completed.
    if (++step_blocks_ > 1) end_step(pc);
    return;
  }
  if (recheck_) service();
  if (pending_skip_ != kNever) {
    if (pending_skip_ > clock_.now()) clock_.advance_to(std::min(pending_skip_, deadline_));
    pending_skip_ = kNever;
  }

  if ((measuring_ || (pc >= delays_lowest_ && pc <= delays_highest_)) && shortcut_delay(pc)) return;

  if (size == 2 && count_instructions(pc, 2) == 1) {
    std::uint16_t hw = 0;
    uc_mem_read(uc_, address, &hw, 2);
    if (hw == kBranchToSelf && !watched_.count(pc)) {
      // An endless "b ." loop: only an exception can leave it.
      if (nvic_.current() != 0) {
        std::ostringstream os;
        os << "firmware stuck in an endless loop in the handler of exception " << nvic_.current() << " ("
           << exception_name(nvic_.current());
        if (nvic_.current() >= kFirstIrq) os << " " << (nvic_.current() - kFirstIrq);
        os << ") at " << describe(pc);
        fault_report_ = os.str() + "\n" + register_dump();
        stop_before_block(pc, StopReason::Fault);
        return;
      }
      if (!(pending_hint_ && exception_to_take())) {
        if (deadline_ >= run_deadline_ && no_future_events()) {
          fault_report_ = "firmware idles in an endless loop at " + describe(pc) + " with nothing left that could wake it";
          stop_before_block(pc, StopReason::Idle);
          return;
        }
        clock_.advance_to(deadline_);
      }
    }
  }

  if (clock_.now() >= deadline_) service();
  if (clock_.now() >= run_deadline_) {
    stop_before_block(pc, StopReason::TimeLimit);
    return;
  }
  if (pending_hint_ && exception_to_take()) {
    // The run loop takes the exception before this block.
    resume_pc_ = pc;
    uc_emu_stop(uc_);
    return;
  }
  // Flash code never changes under the engine: its blocks' counts are cached.
  BlockCount& cached = block_counts_[(pc >> 1) % block_counts_.size()];
  unsigned n;
  if (cached.address == pc && cached.size == size) {
    n = cached.count;
  } else {
    n = count_instructions(pc, size);
    if (pc >= MemoryMap::kFlashBase && pc < MemoryMap::kFlashBase + MemoryMap::kFlashSize) cached = {pc, size, n};
  }
  instructions_ += n;
  clock_.advance(n);
}

bool CortexM3::shortcut_delay(std::uint32_t pc) {
  if (measuring_ && pc == measuring_->return_address) {
    // The first call ran in full; unless an exception came in between, its
    // instruction count is what every call costs.
    if (exceptions_taken_ == measuring_->exceptions)
      delays_[measuring_->delay].cost = instructions_ - measuring_->instructions;
    measuring_.reset();
  }
  for (std::size_t i = 0; i < delays_.size(); ++i) {
    Delay& d = delays_[i];
    if (d.entry != pc || watched_.count(pc)) continue;
    std::uint32_t lr = reg(14);
    if (lr >= 0xF0000000) return false;  // entered as an exception handler, not called
    if (d.cost == 0) {
      if (!measuring_) measuring_ = Measurement{i, lr & ~1u, instructions_, exceptions_taken_};
      return false;
    }
    // Skip only when nothing happens meanwhile, so that the run is the same
    // as one that executes the loop.
    if (clock_.now() + d.cost >= deadline_ || pending_hint_) return false;
    instructions_ += d.cost;
    clock_.advance(d.cost);
    std::uint32_t target = lr | 1;
    uc_reg_write(uc_, UC_ARM_REG_PC, &target);  // the engine continues at the caller
    ++delays_skipped_;
    return true;
  }
  return false;
}

void CortexM3::stop_before_block(std::uint32_t pc, StopReason reason) {
  resume_pc_ = pc;
  stop(reason);
}

bool CortexM3::no_future_events() const {
  if (systick_.next_event() != kNever) return false;
  for (Timed* dev : timed_)
    if (dev->next_event() != kNever) return false;
  return true;
}

void CortexM3::on_interrupt(std::uint32_t intno) {
  std::uint32_t pc = reg(15);
  if (intno == kExcpExceptionExit)
    exc_return_ = pc;
  else
    cpu_exception_ = intno;
  uc_emu_stop(uc_);
}

void CortexM3::on_invalid_memory(int type, std::uint64_t address, int) {
  bad_access_ = std::make_pair(type, address);
}

std::string CortexM3::describe(std::uint32_t address) const {
  std::string s = hex(address);
  if (symbols_) s += " <" + symbols_->describe(address) + ">";
  return s;
}

std::string CortexM3::register_dump() const {
  std::ostringstream os;
  static const char* names[16] = {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7",
                                  "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
  for (unsigned i = 0; i < 16; ++i) {
    os << "  " << names[i] << (std::strlen(names[i]) == 2 ? "  " : " ") << hex(reg(i));
    if (i % 4 == 3) os << "\n";
  }
  os << "  xpsr " << hex(xpsr()) << "  CFSR " << hex(nvic_.cfsr()) << "  HFSR " << hex(nvic_.hfsr()) << "\n";
  return os.str();
}

void CortexM3::take_exception(unsigned exception, std::uint32_t return_address) {
  std::uint32_t sp = reg(13);
  std::uint32_t psr = xpsr();
  bool pad = nvic_.stack_align8() && (sp & 4);
  std::uint32_t frame = sp - (pad ? 4 : 0) - 32;
  std::uint32_t words[8] = {reg(0), reg(1), reg(2), reg(3), reg(12), reg(14), return_address,
                            (psr & ~(1u << 9)) | (pad ? 1u << 9 : 0)};
  if (uc_mem_write(uc_, frame, words, sizeof words) != UC_ERR_OK) {
    // Stacking failed: the stack pointer is outside writable memory.
    if (exception == kHardFault || nvic_.current() == kHardFault) {
      fault_report_ = "lockup: exception entry could not push its frame at " + hex(frame) + "\n" + register_dump();
      stop(StopReason::Fault);
      return;
    }
    raise_fault(kBusFault, kStkErr, "stacking for exception " + std::to_string(exception) + " failed at " + hex(frame));
    return;
  }
  set_reg(13, frame);
  set_reg(14, nvic_.current() != 0 ? 0xFFFFFFF1 : 0xFFFFFFF9);
  last_access_ = 0xFFFFFFFF;  // a handler runs between two polls: not one loop
  std::uint32_t vector = 0;
  if (uc_mem_read(uc_, nvic_.vtor() + 4 * exception, &vector, 4) != UC_ERR_OK) {
    nvic_.record_fault(0, kHfsrVectTbl);
    fault_report_ = "vector table read failed for exception " + std::to_string(exception) + "\n" + register_dump();
    stop(StopReason::Fault);
    return;
  }
  std::uint32_t new_psr = 0x01000000 | exception;
  uc_reg_write(uc_, UC_ARM_REG_XPSR, &new_psr);
  nvic_.activate(exception);
  set_reg(15, vector & ~1u);
  clock_.advance(kEntryCycles);
  ++exceptions_taken_;
  recheck_ = true;
  if (!(vector & 1)) raise_fault(kUsageFault, kInvState, "vector " + hex(vector) + " is not a Thumb address");
}

void CortexM3::exception_return(std::uint32_t exc_return) {
  exc_return |= 1;  // the engine reports the branch target with the Thumb bit cleared
  unsigned exception = nvic_.current();
  unsigned kind = exc_return & 0xF;
  if (exception == 0 || (kind != 0x1 && kind != 0x9 && kind != 0xD) || (exc_return | 0xF) != 0xFFFFFFFF) {
    raise_fault(kUsageFault, kInvPc, "invalid exception return " + hex(exc_return));
    return;
  }
  if (kind == 0xD) {
    // The firmware runs on the main stack only; the process stack is not modelled.
    reporter_.report("core", "psp", "exception return to the process stack is not modelled");
  }
  std::uint32_t sp = reg(13);
  std::uint32_t words[8];
  if (uc_mem_read(uc_, sp, words, sizeof words) != UC_ERR_OK) {
    raise_fault(kBusFault, kStkErr, "unstacking failed at " + hex(sp));
    return;
  }
  nvic_.deactivate(exception);
  for (unsigned i = 0; i < 4; ++i) set_reg(i, words[i]);
  set_reg(12, words[4]);
  set_reg(14, words[5]);
  std::uint32_t psr = words[7];
  set_reg(13, sp + 32 + ((psr >> 9) & 1 ? 4 : 0));
  psr &= ~(1u << 9);
  uc_reg_write(uc_, UC_ARM_REG_XPSR, &psr);
  set_reg(15, words[6] & ~1u);
  clock_.advance(kReturnCycles);
  recheck_ = true;
}

void CortexM3::raise_fault(unsigned exception, std::uint32_t cfsr_bits, const std::string& what, std::uint32_t bfar) {
  std::uint32_t pc = reg(15);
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
  os << "\n  at " << describe(pc);
  if (std::string insn = disassemble(pc); !insn.empty()) os << ": " << insn;
  os << "\n" << register_dump();

  if (nvic_.current() == kHardFault || nvic_.current() == kNmi) {
    os << "  lockup: the fault happened inside the " << exception_name(nvic_.current()) << " handler\n";
    fault_report_ = os.str();
    stop(StopReason::Fault);
    return;
  }
  take_exception(exception, pc);
  if (!stop_reason_) {
    std::uint32_t frame[8];
    if (uc_mem_read(uc_, reg(13), frame, sizeof frame) == UC_ERR_OK) {
      os << "  stacked frame at " << hex(reg(13)) << ": r0 " << hex(frame[0]) << " r1 " << hex(frame[1]) << " r2 "
         << hex(frame[2]) << " r3 " << hex(frame[3]) << "\n                          r12 " << hex(frame[4]) << " lr "
         << hex(frame[5]) << " pc " << hex(frame[6]) << " xpsr " << hex(frame[7]) << "\n";
      os << "  handler " << describe(reg(15)) << "\n";
    }
  }
  fault_report_ = os.str();
  stop(StopReason::Fault);
}

std::string CortexM3::disassemble(std::uint32_t address) const {
  csh handle;
  if (cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &handle) != CS_ERR_OK) return "";
  std::uint8_t code[4];
  std::string out;
  if (uc_mem_read(uc_, address, code, sizeof code) == UC_ERR_OK) {
    cs_insn* insn = nullptr;
    if (cs_disasm(handle, code, sizeof code, address, 1, &insn) == 1) out = std::string(insn->mnemonic) + " " + insn->op_str;
    if (insn) cs_free(insn, 1);
  }
  cs_close(&handle);
  return out;
}

StopReason CortexM3::run_until(Cycles deadline) {
  // A fault is where the run ends: the report stays until the next reset.
  if (stop_reason_ == StopReason::Fault) return StopReason::Fault;
  run_deadline_ = deadline;
  stop_reason_.reset();
  recheck_ = true;
  // A run resumed from a watched address does not stop there again at once,
  // unless a step only just arrived there and nothing has seen the watch yet.
  if (step_ended_)
    ignore_watch_at_.reset();
  else
    ignore_watch_at_ = reg(15);
  step_ended_ = false;
  while (!stop_reason_) {
    block_pc_ = reg(15);
    service();
    if (clock_.now() >= deadline) return StopReason::TimeLimit;
    if (unsigned e = exception_to_take()) {
      take_exception(e, reg(15));
      ignore_watch_at_.reset();
      continue;
    }
    uc_err err = uc_emu_start(uc_, reg(15) | 1, kNeverReached, 0, 0);
    ignore_watch_at_.reset();
    after_engine_stop(err);
  }
  return *stop_reason_;
}

// What the engine left behind when it stopped: the PC to resume at, an
// exception return or core exception to carry out, or an access that failed.
void CortexM3::after_engine_stop(int err) {
  if (resume_pc_) {
    set_reg(15, *resume_pc_);
    resume_pc_.reset();
  }
  if (exc_return_) {
    std::uint32_t v = *exc_return_;
    exc_return_.reset();
    exception_return(v);
    return;
  }
  if (cpu_exception_) {
    std::uint32_t intno = *cpu_exception_;
    cpu_exception_.reset();
    handle_cpu_exception(intno);
    return;
  }
  if (err != UC_ERR_OK) handle_engine_error(err);
}

std::optional<StopReason> CortexM3::step(Cycles deadline) {
  if (stop_reason_ == StopReason::Fault) return StopReason::Fault;
  run_deadline_ = deadline;
  stop_reason_.reset();
  recheck_ = true;
  block_pc_ = reg(15);
  service();
  if (stop_reason_) return stop_reason_;
  if (clock_.now() >= deadline) return StopReason::TimeLimit;
  if (unsigned e = exception_to_take()) {
    // As on the real core, an exception that is due is entered first.
    take_exception(e, reg(15));
    step_ended_ = true;
    return stop_reason_;
  }
  // A code hook on every instruction ends the run before the second one.
  // Hooks reach only code translated while they exist: the block at the PC
  // is translated afresh, and a branch into a block translated earlier is
  // caught by the block hook (see on_block()), which charges nothing here.
  // (The engine's own instruction count is not used: dropping its hook
  // afterwards flushes every translation.)
  std::uint32_t pc = reg(15);
  ignore_watch_at_ = pc;
  measuring_.reset();  // a delay call the debugger steps through is no measure of its cost
  std::size_t hook;
  check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(step_cb), this, 1, 0), "step hook");
  drop_translations(pc, 4);
  stepping_ = true;
  step_blocks_ = step_instructions_ = 0;
  uc_err err = uc_emu_start(uc_, pc | 1, kNeverReached, 0, 0);
  stepping_ = false;
  uc_hook_del(uc_, hook);
  ignore_watch_at_.reset();
  ++instructions_;
  clock_.advance(1);
  last_access_ = 0xFFFFFFFF;  // a stepped poll is not a polling loop to skip
  pending_skip_ = kNever;
  after_engine_stop(err);
  step_ended_ = true;
  return stop_reason_;
}

void CortexM3::handle_cpu_exception(std::uint32_t intno) {
  std::uint32_t pc = reg(15);
  switch (intno) {
    case kExcpSwi:
      // The engine has already moved the PC past the SVC instruction.
      nvic_.set_pending(kSvCall);
      if (!exception_to_take()) raise_fault(kHardFault, 0, "SVC while its priority cannot be taken");
      return;
    case kExcpBkpt:
      fault_report_ = "breakpoint instruction at " + describe(pc);
      stop(StopReason::Breakpoint);
      return;
    case kExcpUdef:
      raise_fault(kUsageFault, kUndefInstr, "undefined instruction");
      return;
    case kExcpNoCoprocessor:
      raise_fault(kUsageFault, kNoCp, "coprocessor instruction (the Cortex-M3 has no FPU)");
      return;
    case kExcpInvalidState:
      raise_fault(kUsageFault, kInvState, "branch to an ARM-state address (Thumb bit clear)");
      return;
    case kExcpUnaligned:
      raise_fault(kUsageFault, kUnaligned, "unaligned access");
      return;
    case kExcpPrefetchAbort:
      raise_fault(kBusFault, kIbusErr, "instruction fetch from " + hex(pc));
      return;
    case kExcpDataAbort:
      raise_fault(kBusFault, kPreciseErr, "data access");
      return;
  }
  raise_fault(kUsageFault, 0, "unexpected core exception " + std::to_string(intno));
}

void CortexM3::handle_engine_error(int err) {
  if (bad_access_) {
    auto [type, address] = *bad_access_;
    bad_access_.reset();
    std::uint32_t a = std::uint32_t(address);
    switch (type) {
      case UC_MEM_FETCH_UNMAPPED:
      case UC_MEM_FETCH_PROT:
        raise_fault(kBusFault, kIbusErr, "instruction fetch from " + hex(a));
        return;
      case UC_MEM_WRITE_PROT:
        raise_fault(kBusFault, kPreciseErr | kBfarValid, "write to read-only memory at " + hex(a), a);
        return;
      case UC_MEM_WRITE_UNMAPPED:
        raise_fault(kBusFault, kPreciseErr | kBfarValid, "write to unmapped address " + hex(a), a);
        return;
      default:
        raise_fault(kBusFault, kPreciseErr | kBfarValid, "read of unmapped address " + hex(a), a);
        return;
    }
  }
  if (err == UC_ERR_INSN_INVALID) {
    raise_fault(kUsageFault, kUndefInstr, "undefined instruction");
    return;
  }
  raise_fault(kHardFault, 0, std::string("engine error: ") + uc_strerror(static_cast<uc_err>(err)));
}

}  // namespace kestrel::sim
