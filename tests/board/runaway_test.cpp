// Runs of a broken image must still end at their board-time limit, and a
// firmware that waits for ever on a flag that can never change must not cost
// host time for every board cycle of its wait.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/board_harness.h"

namespace kestrel::test {
namespace {

// The image with the first `from` among the 64 bytes at `symbol` replaced by
// `to`, written to a temporary file whose path is returned.
std::string patched_image(const std::string& symbol, const std::string& from, const std::string& to) {
  std::string path = firmware_file("kestrel.elf");
  std::ifstream in(path, std::ios::binary);
  std::string elf{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::uint32_t address = sim::ElfImage::load(path).address_of(symbol) & ~1u;
  Elf32_Ehdr eh;
  std::memcpy(&eh, elf.data(), sizeof eh);
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf32_Phdr ph;
    std::memcpy(&ph, elf.data() + eh.e_phoff + i * eh.e_phentsize, sizeof ph);
    if (ph.p_type != PT_LOAD || address < ph.p_vaddr || address >= ph.p_vaddr + ph.p_filesz) continue;
    std::size_t start = ph.p_offset + (address - ph.p_vaddr);
    std::size_t at = elf.find(from, start);
    if (at == std::string::npos || at >= start + 64) break;
    elf.replace(at, to.size(), to);
    auto out = std::filesystem::path(::testing::TempDir()) / ("kestrel-patched-" + symbol + ".elf");
    std::ofstream(out, std::ios::binary) << elf;
    return out.string();
  }
  ADD_FAILURE() << "no such code at " << symbol;
  return path;
}

// SysTick set up but never started (its enable bit left out of the SYST_CSR
// write, as a flipped bit once did): the first counted wait polls COUNTFLAG
// of a stopped timer for ever, as it would on the chip. The flag cannot change,
// so the simulator may let board time pass without stepping the loop: the
// run reaches its limit at the cost of a handful of instructions.
TEST(RunawayFirmware, PollOfAStoppedSysTickEndsAtTheTimeLimitCheaply) {
  // "movs r2, #7" (ENABLE, TICKINT, CLKSOURCE) becomes "movs r2, #4".
  sim::ElfImage image = sim::ElfImage::load(patched_image("SysTick_Config", "\x07\x22", "\x04\x22"));
  sim::BoardOptions options;
  options.scenario = sim::resting_board_scenario();
  sim::Board board(image, options);
  ASSERT_EQ(board.run_until(sim::cycles_from_ms(100)), sim::RunEnd::TimeLimit);
  std::uint64_t stuck_at = board.cpu().instructions();
  ASSERT_EQ(board.run_until(sim::cycles_from_ms(200)), sim::RunEnd::TimeLimit);
  EXPECT_EQ(board.clock().now(), sim::cycles_from_ms(200));
  // Stepped through, the wait costs an instruction a cycle: 7.2 million here,
  // and seconds of host time for each second of board time.
  EXPECT_LT(board.cpu().instructions() - stuck_at, 10'000u)
      << "the poll of a stopped SysTick is stepped through instruction by instruction";
}

}  // namespace
}  // namespace kestrel::test
