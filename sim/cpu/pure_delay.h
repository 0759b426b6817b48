// Recognising busy-wait functions that can be skipped without changing
// anything the program can observe.
//
// A bit-banged bus and a panel driver wait by counting in empty loops; on the
// simulator those loops, not the peripherals, bound the speed. A function
// qualifies when its code, read with a disassembler, is a leaf that touches
// nothing but its own stack frame and the scratch registers, reads no
// argument, and returns with "bx lr": its run time is then the same on every
// call, and skipping it (charging that time, returning at once) leaves the
// caller's view of memory, registers it may rely on, and peripherals exactly
// as running it would.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/cpu/elf_image.h"

namespace kestrel::sim {

// True when the `size` bytes of Thumb code at `address` form such a function.
bool is_pure_delay(const std::uint8_t* code, std::uint32_t size, std::uint32_t address);

// The functions of an image that qualify (their entry addresses).
std::vector<std::uint32_t> find_pure_delays(const ElfImage& image);

}  // namespace kestrel::sim
