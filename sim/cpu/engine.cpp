#include "sim/cpu/engine.h"

#include "sim/cpu/unicorn_engine.h"

namespace kestrel::sim {

std::unique_ptr<Engine> make_engine(EngineKind, Clock& clock, EngineHost& host,
                                    const std::vector<MemoryRegion>& regions, const std::vector<MmioWindow>& windows) {
  return make_unicorn_engine(clock, host, regions, windows);
}

}  // namespace kestrel::sim
