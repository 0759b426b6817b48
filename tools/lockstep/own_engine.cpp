#include "sim/cpu/armv7m/armv7m_engine.h"
#include "tools/lockstep/engine_cpu.h"

namespace kestrel::lockstep {

EngineFactory own_engine_factory() {
  return [](sim::Clock& clock, sim::EngineHost& host, const std::vector<sim::MemoryRegion>& regions) {
    return sim::make_armv7m_engine(clock, host, regions);
  };
}

}  // namespace kestrel::lockstep
