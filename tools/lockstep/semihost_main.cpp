// kestrel-semihost: runs a bare-metal semihosting image (flash at 0, RAM at
// 0x20000000) on our engine or on Unicorn and prints what it prints; exits
// with the image's exit code. --stats adds instructions and time on stderr.
#include <CLI/CLI.hpp>

#include <iostream>

#include "tools/lockstep/semihosting.h"

using namespace kestrel::lockstep;

int main(int argc, char** argv) {
  CLI::App app{"Runs a semihosting test image on our engine or on Unicorn"};
  std::string path, engine = "own";
  bool stats = false, count = false;
  app.add_option("image", path, "ELF image")->required();
  app.add_option("--engine", engine, "own or unicorn")->check(CLI::IsMember({"own", "unicorn"}));
  app.add_flag("--stats", stats, "Instructions, seconds and MIPS on stderr");
  app.add_flag("--count", count, "Unicorn: count instructions (a hook on every one: slow, and no speed figure)");
  CLI11_PARSE(app, argc, argv);
  try {
    kestrel::sim::ElfImage image = kestrel::sim::ElfImage::load(path);
    SemihostedRun run = run_semihosted(image, engine == "own" ? RunnerEngine::Own : RunnerEngine::Unicorn, count);
    std::cout << run.output << std::flush;
    if (stats) {
      std::cerr << engine << ": " << run.seconds << " s";
      if (run.instructions) std::cerr << ", " << run.instructions << " instructions";
      if (run.instructions && !count) std::cerr << ", " << run.instructions / run.seconds / 1e6 << " MIPS";
      std::cerr << '\n';
    }
    if (!run.error.empty()) {
      std::cerr << "kestrel-semihost: " << run.error << '\n';
      return 3;
    }
    return run.exit_code;
  } catch (const std::exception& e) {
    std::cerr << "kestrel-semihost: " << e.what() << '\n';
    return 2;
  }
}
