// An engine behind sim::Engine (our own ARMv7-M interpreter) as the lockstep
// harness drives it: one instruction per step, an IT block as one step.
#pragma once

#include <functional>
#include <memory>

#include "sim/base/clock.h"
#include "sim/cpu/engine.h"
#include "tools/lockstep/cpu_state.h"
#include "tools/lockstep/reference_cpu.h"

namespace kestrel::lockstep {

using EngineFactory = std::function<std::unique_ptr<sim::Engine>(sim::Clock&, sim::EngineHost&,
                                                                  const std::vector<sim::MemoryRegion>&)>;

// Our own ARMv7-M engine.
EngineFactory own_engine_factory();

class EngineCpu : public SteppedCpu {
 public:
  EngineCpu(const EngineFactory& factory, const std::vector<MappedWindow>& windows);

  std::string name() const override { return engine_->name(); }
  CpuState state() const override;
  void set_state(const CpuState& s) override;
  StepOutcome step() override;
  void code_changed(std::uint32_t address, std::uint32_t size) override { engine_->code_changed(address, size); }
  void clear_exclusive() override { engine_->clear_exclusive(); }

  sim::Engine& engine() { return *engine_; }

 private:
  // Nothing lives outside the windows: every other access is a bus fault.
  struct NoDevices : sim::EngineHost {
    bool mmio_read(std::uint32_t, unsigned, std::uint32_t&) override { return false; }
    bool mmio_write(std::uint32_t, unsigned, std::uint32_t) override { return false; }
  };

  sim::Clock clock_;
  NoDevices host_;
  std::unique_ptr<sim::Engine> engine_;
};

StepOutcome outcome_of(const sim::Exit& exit);

}  // namespace kestrel::lockstep
