// A whole simulated board running a firmware image, for board-level tests
// (serial transcript, LEDs, screen, bus logs) and function-level tests
// (single firmware functions called by symbol on the real ARM code).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "tests/support/firmware_call.h"

namespace kestrel::test {

// Path of a file the firmware build produced: "kestrel.elf", "kestrel-test.elf".
std::string firmware_file(const std::string& name);
// Path of the glyph image the tools produced in the build tree.
std::string glyph_image_file();
// A scenario parsed from YAML text, e.g. "sensor: { present: false }".
sim::Scenario scenario_from(const std::string& yaml);

class BoardHarness {
 public:
  // Boards from the test image (every function kept) by default. With
  // KESTREL_COVERAGE_DIR set (make coverage), the harness counts what its
  // board executes and leaves an lcov tracefile in that folder when it goes.
  explicit BoardHarness(const sim::Scenario& scenario = {}, const std::string& elf = firmware_file("kestrel-test.elf"));
  ~BoardHarness();

  sim::Board& board() { return *board_; }
  const sim::ElfImage& image() const { return image_; }

  // Runs the reset sequence (clock set-up, RAM initialisation) up to the
  // first instruction of main.
  void boot_to_main();
  FirmwareCall& fw() { return *fw_; }

  // Scratch RAM for pointer arguments: the top kilobyte of the heap region,
  // which the C library's few allocations never reach.
  std::uint32_t scratch(std::uint32_t offset = 0) const { return scratch_ + offset; }
  void put_bytes(std::uint32_t address, const std::vector<std::uint8_t>& bytes);
  std::vector<std::uint8_t> get_bytes(std::uint32_t address, std::size_t n);
  std::uint32_t put_string(const std::string& text, std::uint32_t offset = 0);  // returns its address

  std::string serial() { return board_->console().transcript(); }

 private:
  sim::ElfImage image_;
  std::unique_ptr<sim::Board> board_;
  std::unique_ptr<FirmwareCall> fw_;
  std::uint32_t scratch_ = 0;
  struct Coverage;
  std::unique_ptr<Coverage> coverage_;  // after board_: stops counting before the board goes
};

}  // namespace kestrel::test
