// kestrel-lockstep: long differential runs of generated Thumb code on our
// engine and on Unicorn, single-stepped side by side.
#include <CLI/CLI.hpp>

#include <chrono>
#include <iostream>

#include "tools/lockstep/engine_cpu.h"
#include "tools/lockstep/random_run.h"

using namespace kestrel::lockstep;

int main(int argc, char** argv) {
  CLI::App app{"Runs generated Thumb code on our engine and on Unicorn in lockstep"};
  std::uint64_t seed = 1;
  std::uint64_t count = 1'000'000;
  unsigned examples = 2;
  bool reference_only = false;
  app.add_option("--seed", seed, "Seed of the generator (the same seed gives the same cases)");
  app.add_option("--count", count, "Instructions to run, at least")->check(CLI::PositiveNumber);
  app.add_option("--examples", examples, "Full reports kept per difference class");
  app.add_flag("--reference-only", reference_only,
               "Unicorn against a second Unicorn: checks the harness itself, no engine of ours needed");
  CLI11_PARSE(app, argc, argv);

  CpuFactory ours;
  if (reference_only) {
    ours = [](const std::vector<MappedWindow>& w) { return std::make_unique<ReferenceCpu>(w); };
  } else {
    EngineFactory engine = own_engine_factory();
    ours = [engine](const std::vector<MappedWindow>& w) { return std::make_unique<EngineCpu>(engine, w); };
  }
  Generator generator(seed);
  Lockstep lockstep(case_windows(generator.layout()), ours);
  RunStats stats;
  auto start = std::chrono::steady_clock::now();
  run_cases(lockstep, generator, count, stats, examples);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << "kestrel-lockstep --seed " << seed << " --count " << count << (reference_only ? " --reference-only" : "")
            << ": " << lockstep.ours().name() << " against " << lockstep.reference().name() << ", " << seconds
            << " s\n";
  stats.print(std::cout);
  return stats.unexpected() ? 1 : 0;
}
