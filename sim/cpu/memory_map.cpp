#include "sim/cpu/memory_map.h"

#include <cstring>
#include <stdexcept>

#include "sim/base/report.h"

namespace kestrel::sim {

using namespace address_map;

MemoryMap::MemoryMap()
    : flash_(kFlashSize, 0xFF), sram_(kSramSize, 0), system_memory_(kSystemMemorySize, 0xFF) {
  // Bit-band aliases are not mapped: an access to them is a bus fault.
  regions_ = {
      {kFlashBase, kFlashSize, flash_.data(), false, true},
      {kFlashAlias, kFlashSize, flash_.data(), false, true},
      {kSystemMemoryBase, kSystemMemorySize, system_memory_.data(), false, true},
      {kSramBase, kSramSize, sram_.data(), true, true},
  };
  windows_.reserve(4);
  add_window(kPeripheralBase, kPeripheralSize);
  add_window(kFsmcBank1Region4, kFsmcRegionSize);
  add_window(kFsmcRegisters, kFsmcRegisterWindow);
  add_window(kPpbBase, kPpbSize);
  for (Window& w : windows_)
    for (std::uint64_t top = w.base >> 24; top <= (std::uint64_t(w.base) + w.size - 1) >> 24; ++top) {
      if (page_[top]) throw std::logic_error("two device windows share a 16 MiB page");
      page_[top] = &w;
    }
}

void MemoryMap::add_window(std::uint32_t base, std::uint32_t size) {
  windows_.push_back(Window{base, size, std::vector<Slot>(size >> kSlotBits)});
}

std::vector<MmioWindow> MemoryMap::windows() const {
  std::vector<MmioWindow> out;
  for (const Window& w : windows_) out.push_back({w.base, w.size});
  return out;
}

void MemoryMap::map_device(std::uint32_t base, std::uint32_t size, MmioDevice& device) {
  Window* w = page_[base >> 24];
  bool inside = w && base >= w->base && std::uint64_t(base) + size <= std::uint64_t(w->base) + w->size;
  if (!inside || (base - w->base) % 1024 || size % 1024)
    throw std::logic_error("device " + device.name() + " mapped outside the peripheral windows at " + hex(base));
  for (std::uint32_t a = base; a < base + size; a += 1024) {
    Slot& slot = w->slots[(a - w->base) >> kSlotBits];
    slot.device = &device;
    slot.device_base = base;
  }
}

void MemoryMap::assign_bus_ports(const BusTiming* timing) {
  for (Window& w : windows_)
    for (std::size_t i = 0; i < w.slots.size(); ++i) {
      unsigned port = timing ? timing->port(w.base + std::uint32_t(i << kSlotBits)) : 0;
      if (port >= BusTiming::kPorts) throw std::logic_error("bus timing: port " + std::to_string(port) + " out of range");
      w.slots[i].bus_port = static_cast<std::uint8_t>(port);
    }
}

const MemoryRegion* MemoryMap::region_for(std::uint32_t address, std::size_t size) const {
  for (const MemoryRegion& r : regions_)
    if (address >= r.base && address - r.base + size <= r.size) return &r;
  return nullptr;
}

bool MemoryMap::bus_read(std::uint32_t address, void* out, std::size_t size) const {
  const MemoryRegion* r = region_for(address, size);
  if (!r) return false;
  std::memcpy(out, r->bytes + (address - r->base), size);
  return true;
}

bool MemoryMap::bus_write(std::uint32_t address, const void* data, std::size_t size) {
  const MemoryRegion* r = region_for(address, size);
  if (!r || !r->writable) return false;
  std::memcpy(r->bytes + (address - r->base), data, size);
  code_changed(address, std::uint32_t(size));
  return true;
}

bool MemoryMap::debug_write(std::uint32_t address, const void* data, std::size_t size) {
  const MemoryRegion* r = region_for(address, size);
  if (!r) return false;
  std::memcpy(r->bytes + (address - r->base), data, size);
  for (const MemoryRegion& alias : regions_)
    if (alias.bytes == r->bytes) code_changed(alias.base + (address - r->base), std::uint32_t(size));
  return true;
}

void MemoryMap::load(const ElfImage& image) {
  for (const auto& seg : image.segments()) {
    std::uint32_t a = seg.load_address;
    std::size_t n = seg.bytes.size();
    if (a >= kFlashBase && a - kFlashBase + n <= kFlashSize)
      std::memcpy(flash_.data() + (a - kFlashBase), seg.bytes.data(), n);
    else if (a >= kSramBase && a - kSramBase + n <= kSramSize)
      std::memcpy(sram_.data() + (a - kSramBase), seg.bytes.data(), n);
    else
      throw ElfError(image.path() + ": a segment at " + hex(a) + " (" + std::to_string(n) +
                     " bytes) does not fit the STM32F103's 512 KiB flash or 64 KiB SRAM");
  }
  for (const MemoryRegion& r : regions_) code_changed(r.base, r.size);
}

std::uint32_t MemoryMap::flash_word(std::uint32_t offset) const {
  std::uint32_t v;
  std::memcpy(&v, flash_.data() + offset, 4);
  return v;
}

}  // namespace kestrel::sim
