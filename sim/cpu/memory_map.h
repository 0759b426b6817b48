// The memories of the STM32F103 and its memory-mapped device windows: flash
// (and its alias at 0), system memory, SRAM as host arrays the engine reads
// and writes directly; the peripheral, FSMC and system-control windows,
// whose 1 KiB slots send each access to the device model mapped there.
//
// A device access finds its slot through a page table indexed by the top
// byte of the address (one window per 16 MiB), never by scanning windows.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sim/base/device.h"
#include "sim/cpu/address_map.h"
#include "sim/cpu/elf_image.h"
#include "sim/cpu/engine.h"

namespace kestrel::sim {

class MemoryMap {
 public:
  struct Slot {
    MmioDevice* device = nullptr;
    std::uint32_t device_base = 0;
    std::uint8_t bus_port = 0;  // BusTiming::port() of the slot's addresses
  };

  MemoryMap();
  MemoryMap(const MemoryMap&) = delete;
  MemoryMap& operator=(const MemoryMap&) = delete;

  // The host arrays the engine runs on.
  const std::vector<MemoryRegion>& regions() const { return regions_; }
  // The device windows the engine hands to the host.
  std::vector<MmioWindow> windows() const;
  // Memory written behind the engine's back is reported to it from then on.
  void attach(Engine& engine) { engine_ = &engine; }

  // `base` and `size` must lie inside one window, on 1 KiB boundaries.
  void map_device(std::uint32_t base, std::uint32_t size, MmioDevice& device);
  // Every slot's port in `timing` (null: none has wait states).
  void assign_bus_ports(const BusTiming* timing);
  // The slot of a device-window address (its device may be null: nothing
  // modelled there); null outside every window.
  const Slot* slot_for(std::uint32_t address) const {
    const Window* w = page_[address >> 24];
    if (!w || address - w->base >= w->size) return nullptr;
    return &w->slots[(address - w->base) >> kSlotBits];
  }

  // The memory region holding [address, address + size), or null.
  const MemoryRegion* region_for(std::uint32_t address, std::size_t size) const;
  // Accesses made by the core itself (stacking, vector fetch): false where no
  // memory answers or, for writes, where the memory is read-only.
  bool bus_read(std::uint32_t address, void* out, std::size_t size) const;
  bool bus_write(std::uint32_t address, const void* data, std::size_t size);
  // A debugger's write to memory, flash included; false outside the memories.
  bool debug_write(std::uint32_t address, const void* data, std::size_t size);

  // Copies the image's segments into flash and SRAM; throws ElfError for a
  // segment that fits neither.
  void load(const ElfImage& image);
  // The reset vector's SP and PC.
  std::uint32_t flash_word(std::uint32_t offset) const;

 private:
  static constexpr unsigned kSlotBits = 10;
  struct Window {
    std::uint32_t base;
    std::uint32_t size;
    std::vector<Slot> slots;  // one per 1 KiB
  };
  void add_window(std::uint32_t base, std::uint32_t size);
  void code_changed(std::uint32_t address, std::uint32_t size) {
    if (engine_) engine_->code_changed(address, size);
  }

  std::vector<std::uint8_t> flash_, sram_, system_memory_;
  std::vector<MemoryRegion> regions_;
  std::vector<Window> windows_;
  std::array<Window*, 256> page_{};
  Engine* engine_ = nullptr;
};

}  // namespace kestrel::sim
