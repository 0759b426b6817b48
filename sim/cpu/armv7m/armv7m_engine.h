// Our own ARMv7-M instruction engine: the Thumb/Thumb-2 base instruction set
// of the Cortex-M3, interpreted from a per-halfword cache of pre-decoded
// instructions, with flash and SRAM as host arrays.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/cpu/engine.h"

namespace kestrel::sim {

// Whether engines translate hot code (on x86-64 hosts): yes, unless the
// environment sets KESTREL_JIT=off.
bool translation_by_default();

// The regions must stay valid for the engine's lifetime. `translate`: run
// hot code through the translation tier where the host has one (x86-64).
std::unique_ptr<Engine> make_armv7m_engine(Clock& clock, EngineHost& host, const std::vector<MemoryRegion>& regions,
                                           bool translate = translation_by_default());

// Instructions our engine retired in translated code since construction (0 for other engines).
std::uint64_t translated_instructions(const Engine& engine);

}  // namespace kestrel::sim
