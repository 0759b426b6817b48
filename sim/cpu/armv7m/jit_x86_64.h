// The translation tier of the ARMv7-M engine on x86-64 hosts: straight-line
// runs of hot Thumb code become host code that works on the engine's own
// state (registers, flags, cycle and instruction counts), addressed through
// the engine's `this` at run time. See sim/cpu/README.md ("Translation tier").
#pragma once

#if defined(__x86_64__)
#define KESTREL_ARMV7M_JIT 1

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "sim/cpu/armv7m/insn.h"

namespace kestrel::sim::armv7m {

// Where the engine keeps what translated code reads and writes: byte
// offsets from the engine object, and the layout of its segment table.
struct JitLayout {
  std::size_t regs;  // r0-r14 as 32-bit words
  std::size_t n, z, c, v;  // one byte each, 0 or 1
  std::size_t q;           // one byte: APSR.Q, set by SSAT/USAT
  std::size_t divide_trap;  // one byte: CCR.DIV_0_TRP
  std::size_t cycles, retired;  // 64-bit counters
  std::size_t cycle_limit;      // 64 bits: cycles at which the run must stop
  std::size_t budget;           // 64 bits: instructions the run may still retire
  std::size_t pipe;  // one byte: the register the last single load fetched (kJitNoPipe: none)
  std::size_t itstate;      // one byte, as EPSR's IT bits in the order IT[7:0]
  std::size_t t;            // one byte: EPSR.T
  std::size_t ipsr;         // 32 bits
  std::size_t stack_limit;  // 32 bits; 0: none
  std::size_t segments;  // 256 entries of `segment_size` bytes, one per 16 MiB of the address space
  std::size_t segment_size;
  std::size_t seg_base, seg_size, seg_write_size;  // 32-bit fields of an entry
  std::size_t seg_bytes, seg_code_pages;           // pointers
};

constexpr std::uint8_t kJitNoPipe = 0xFF;

// What timing a translation bakes in; a change drops every translation.
struct JitTiming {
  bool cycle_model = false;
  unsigned flash_wait_states = 0;  // data reads from flash, only under the cycle model
  bool prefetch = true;
  bool operator==(const JitTiming&) const = default;
};

// Where a code region keeps its blocks: one slot of `slot_size` bytes per
// halfword from `base`, a JitBlock pointer at its start (null: none).
struct JitSlots {
  const void* slots;
  std::uint32_t base, size;
  std::size_t slot_size;
};

// A translated block. Its code takes the engine, lowers the run's
// instruction budget (JitLayout::budget) by what it retires, goes on into
// its branch target's block when there is one that fits in the budget and
// before the deadline, and returns the address of the next instruction
// (bits 0-31), the instructions the last block retired (bits 32-47) and bit
// 63 (kJitRunOver) set when it stopped where the interpreter's run ends
// (after its branch, an IT or an IT block, or the end of the run);
// otherwise it stopped inside a run, before an instruction the interpreter
// executes.
struct JitBlock {
  using Code = std::uint64_t (*)(void* engine);
  Code code;
  std::uint32_t end;           // past its last byte
  std::uint32_t length;        // instructions, its branch included
  std::uint32_t most_cycles;   // the most core cycles a run through it takes
  bool first_is_memory;        // its first instruction's cost depends on the pipe at entry
};

constexpr std::uint64_t kJitRunOver = std::uint64_t(1) << 63;

class JitCache {
 public:
  explicit JitCache(const JitLayout& layout);
  ~JitCache();
  JitCache(const JitCache&) = delete;
  JitCache& operator=(const JitCache&) = delete;

  // Translates the straight-line run of `run_length` instructions that
  // starts with `entries[0]` (decoded entries, one per halfword) at `pc`,
  // in the code region whose blocks are in `slots`.
  // nullptr: its first instruction is not one we translate, or full().
  const JitBlock* translate(const Insn* entries, std::uint32_t pc, unsigned run_length, const JitTiming& timing,
                            const JitSlots& slots);
  // Forgets every block and reuses the cache from its start.
  void clear();
  // The last translate() found no room: clear() and translate again.
  bool full() const { return full_; }

 private:
  void* emit_into_cache(const std::uint8_t* code, std::size_t size);

  JitLayout layout_;
  std::uint8_t* buffer_ = nullptr;  // mapped readable and executable, writable only while a block is copied in
  std::size_t capacity_ = 0, used_ = 0;
  std::vector<std::unique_ptr<JitBlock>> blocks_;
  std::vector<std::uint8_t> scratch_;  // where a block is assembled before it is copied into the cache
  bool full_ = false;
};

}  // namespace kestrel::sim::armv7m

#endif
