#include "sim/cpu/engine.h"

#include "sim/cpu/armv7m/armv7m_engine.h"
#include "sim/cpu/unicorn_engine.h"

namespace kestrel::sim {

std::unique_ptr<Engine> make_engine(EngineKind kind, Clock& clock, EngineHost& host,
                                    const std::vector<MemoryRegion>& regions, const std::vector<MmioWindow>& windows) {
  if (kind == EngineKind::Unicorn) return make_unicorn_engine(clock, host, regions, windows);
  return make_armv7m_engine(clock, host, regions);
}

}  // namespace kestrel::sim
