// Unicorn as an Engine: the reference we compare our own core against.
//
// Known differences from a Cortex-M3, all the library's and not fixable from
// outside it: in M-profile mode it emulates a Cortex-M33 whatever model is
// asked for (ARMv8-M and DSP instructions run instead of faulting); time is
// charged a translated block at a time, so every access in a block sees the
// block's start time and a deadline or request_exit() takes effect at the
// next block; the PC of a fault is where the library leaves it; CCR's
// UNALIGN_TRP and DIV_0_TRP live inside the library and set_traps() cannot
// reach them.
#pragma once

#include <memory>
#include <vector>

#include "sim/cpu/engine.h"

namespace kestrel::sim {

// The library needs every address range that reaches EngineHost mapped up
// front: `windows` are those ranges (outside them an access is a bus error).
std::unique_ptr<Engine> make_unicorn_engine(Clock& clock, EngineHost& host, const std::vector<MemoryRegion>& regions,
                                            const std::vector<MmioWindow>& windows);

}  // namespace kestrel::sim
