/*
 * Loads a firmware image into a simulated board and lets tests boot it to main, call its functions
 * and exchange bytes with its memory. If a coverage folder is set, the constructor attaches a
 * recorder to the board's CPU and the destructor writes the counts out as an lcov tracefile.
 */
#include "tests/support/board_harness.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "sim/base/output_file.h"
#include "sim/coverage/coverage.h"
#include "sim/coverage/lcov.h"

namespace kestrel::test {

std::string firmware_file(const std::string& name) { return std::string(KESTREL_FIRMWARE_DIR) + "/" + name; }

std::string glyph_image_file() { return std::string(KESTREL_GLYPH_IMAGE); }

sim::Scenario scenario_from(const std::string& yaml) { return sim::parse_scenario(yaml, "<test scenario>"); }

struct BoardHarness::Coverage {
  // Refers into the constructor's static map, whose entries stay put when others are added.
  const sim::coverage::CodeMap& map;
  sim::coverage::Recorder recorder;
  std::string test;  // "Suite.Name", the tracefile's test name
  std::filesystem::path file;
};

BoardHarness::BoardHarness(const sim::Scenario& scenario, const std::string& elf) : image_(sim::ElfImage::load(elf)) {
  sim::BoardOptions options;
  options.scenario = scenario;
  options.glyph_image = glyph_image_file();
  board_ = std::make_unique<sim::Board>(image_, options);
  fw_ = std::make_unique<FirmwareCall>(board_->cpu(), image_);
  scratch_ = image_.address_of("__heap_limit") - 1024;
  // An empty variable counts as unset.
  if (const char* dir = std::getenv("KESTREL_COVERAGE_DIR"); dir && *dir) {
    static std::map<std::string, sim::coverage::CodeMap> maps;  // one per image, read once per test process
    auto it = maps.find(elf);
    if (it == maps.end()) it = maps.emplace(elf, sim::coverage::CodeMap::of(elf)).first;
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string test = info ? std::string(info->test_suite_name()) + "." + info->name() : "harness";
    static unsigned made = 0;
    // The process id keeps parallel test processes apart, and the counter separates several
    // harnesses within one test.
    std::string name = test + "-" + std::to_string(::getpid()) + "-" + std::to_string(made++) + ".info";
    // Parameterized test names contain slashes, which would otherwise be taken as folders:
    // "Spi/A.B/0" becomes "Spi_A.B_0". The name kept in `test` stays unchanged.
    for (char& c : name)
      if (c == '/') c = '_';
    coverage_.reset(new Coverage{it->second, {board_->cpu(), it->second}, test, std::filesystem::path(dir) / name});
  }
}

BoardHarness::~BoardHarness() {
  if (!coverage_) return;
  // An exception leaving a destructor would end the test process, so a failed write is only
  // reported on stderr.
  try {
    sim::write_file_whole(coverage_->file.string(),
                          sim::coverage::lcov_tracefile(coverage_->map, coverage_->recorder.counts(), {coverage_->test}));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "KESTREL_COVERAGE_DIR: %s\n", e.what());
  }
}

void BoardHarness::boot_to_main() {
  sim::CortexM3& cpu = board_->cpu();
  std::uint32_t main = image_.address_of("main");
  cpu.watch(main);
  for (;;) {
    sim::RunEnd end = board_->run_for(sim::cycles_from_ms(100));
    // A used-up 100 ms slice is not an error; the firmware simply runs on.
    if (end == sim::RunEnd::TimeLimit) continue;
    // The run must have stopped on the watch with the program counter (r15) at main; any other end
    // throws with the board's fault report.
    if (cpu.watch_hit() == main && cpu.reg(15) == main) return;
    throw std::runtime_error("the firmware did not reach main: " + board_->fault_report());
  }
}

void BoardHarness::put_bytes(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
  board_->cpu().write_memory(address, bytes.data(), bytes.size());
}

std::vector<std::uint8_t> BoardHarness::get_bytes(std::uint32_t address, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  board_->cpu().read_memory(address, out.data(), n);
  return out;
}

// The text and its terminating zero must fit in the scratch kilobyte after `offset`. Strings
// needed at the same time need offsets that do not overlap: "abc" at 0 takes bytes 0 to 3.
std::uint32_t BoardHarness::put_string(const std::string& text, std::uint32_t offset) {
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(0);
  put_bytes(scratch(offset), bytes);
  return scratch(offset);
}

}  // namespace kestrel::test
