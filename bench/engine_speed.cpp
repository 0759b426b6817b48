// Speed of the ARMv7-M engine alone, in instructions per host second, on the
// engine test program: a two-instruction loop bounded by deadlines, and
// compiled C (table switches, divides, 64-bit and soft-float arithmetic).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "sim/cpu/armv7m/armv7m_engine.h"
#include "sim/cpu/elf_image.h"

namespace {

using namespace kestrel::sim;

class NoPeripherals : public EngineHost {
 public:
  bool mmio_read(std::uint32_t, unsigned, std::uint32_t&) override { return false; }
  bool mmio_write(std::uint32_t, unsigned, std::uint32_t) override { return false; }
};

struct Rig {
  Rig() : image(ElfImage::load(ARMV7M_TEST_ELF)), flash(512 * 1024), sram(64 * 1024) {
    for (const ElfSegment& s : image.segments())
      if (s.load_address >= 0x08000000 && s.load_address - 0x08000000 + s.bytes.size() <= flash.size())
        std::memcpy(&flash[s.load_address - 0x08000000], s.bytes.data(), s.bytes.size());
    cpu = make_armv7m_engine(clock, host,
                             {{0x08000000, std::uint32_t(flash.size()), flash.data(), false, true},
                              {0x20000000, std::uint32_t(sram.size()), sram.data(), true, true}});
    cpu->set_sysreg(SysReg::Xpsr, 1u << 24);
  }
  // Runs `function` to its return; false if it stopped any other way.
  bool call(const char* function, std::uint32_t a0, std::uint32_t a1) {
    cpu->set_reg(0, a0);
    cpu->set_reg(1, a1);
    cpu->set_reg(13, 0x20010000);
    cpu->set_reg(14, image.address_of("return_trap") | 1);
    cpu->set_reg(15, image.address_of(function));
    return cpu->run(kNever).kind == Exit::Breakpoint;
  }
  ElfImage image;
  std::vector<std::uint8_t> flash, sram;
  Clock clock;
  NoPeripherals host;
  std::unique_ptr<Engine> cpu;
};

void report(benchmark::State& state, const Rig& rig, std::uint64_t first) {
  state.counters["instructions_per_s"] =
      benchmark::Counter(double(rig.cpu->instructions() - first), benchmark::Counter::kIsRate);
}

void TightLoopWithDeadlines(benchmark::State& state) {
  Rig rig;
  rig.cpu->set_reg(15, rig.image.address_of("t_loop"));
  std::uint64_t first = rig.cpu->instructions();
  for (auto _ : state)
    if (rig.cpu->run(rig.clock.now() + 100'000).kind != Exit::Deadline) state.SkipWithError("the loop stopped");
  report(state, rig, first);
}
BENCHMARK(TightLoopWithDeadlines)->UseRealTime();

void CompiledCode(benchmark::State& state, const char* function, std::uint32_t a0, std::uint32_t a1) {
  Rig rig;
  std::uint64_t first = rig.cpu->instructions();
  for (auto _ : state)
    if (!rig.call(function, a0, a1)) state.SkipWithError("the function did not return");
  report(state, rig, first);
}
BENCHMARK_CAPTURE(CompiledCode, integer_mix, "wl_mix", 1, 100'000)->UseRealTime();
BENCHMARK_CAPTURE(CompiledCode, crc32, "wl_crc32", 0x20000000, 4096)->UseRealTime();
BENCHMARK_CAPTURE(CompiledCode, soft_float, "wl_float", 7, 10'000)->UseRealTime();
BENCHMARK_CAPTURE(CompiledCode, store_loop, "wl_count", 100'000, 0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
