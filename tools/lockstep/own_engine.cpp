#include "tools/lockstep/engine_cpu.h"

#ifdef KESTREL_HAVE_OWN_ENGINE
#include "sim/cpu/armv7m/armv7m_engine.h"
#endif

namespace kestrel::lockstep {

EngineFactory own_engine_factory() {
#ifdef KESTREL_HAVE_OWN_ENGINE
  return [](sim::Clock& clock, sim::EngineHost& host, const std::vector<sim::MemoryRegion>& regions) {
    return sim::make_armv7m_engine(clock, host, regions);
  };
#else
  return {};
#endif
}

}  // namespace kestrel::lockstep
