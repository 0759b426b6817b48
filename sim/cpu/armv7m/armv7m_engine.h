// Our own ARMv7-M instruction engine: the Thumb/Thumb-2 base instruction set
// of the Cortex-M3, interpreted from a per-halfword cache of pre-decoded
// instructions, with flash and SRAM as host arrays.
#pragma once

#include <memory>
#include <vector>

#include "sim/cpu/engine.h"

namespace kestrel::sim {

// The regions must stay valid for the engine's lifetime.
std::unique_ptr<Engine> make_armv7m_engine(Clock& clock, EngineHost& host, const std::vector<MemoryRegion>& regions);

}  // namespace kestrel::sim
