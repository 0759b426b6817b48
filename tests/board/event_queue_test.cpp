// Every timed model tells the scheduler when its next event moves: run the
// firmware through the paths that move them (serial traffic both ways, the
// glyph flash, SysTick, the clock start-up, bus faults at a time and at a
// phase, a flash that dies, serial input) with the scheduler checking every
// model against what it was told at every service.
#include <gtest/gtest.h>

#include <string>

#include "sim/board/board.h"
#include "sim/world/scenario.h"
#include "tests/support/board_harness.h"

namespace kestrel::sim {
namespace {

TEST(EventQueue, EveryModelTellsTheSchedulerOfItsChanges) {
  ElfImage image = ElfImage::load(test::firmware_file("kestrel.elf"));
  const char* scenarios[] = {
      "name: quiet",
      "faults: [ { kind: sda_stuck_low, at: 300ms, until: 301ms }, { kind: flash_dead, at: 2800ms } ]\n"
      "serial_input: [ { at: 2500ms, text: \"hello\\r\" }, { at: 2510ms, bytes: [0x41, 0x0D] } ]",
      "faults: [ { kind: sda_stuck_low, transfer: 4, byte: 1, bit: 3, for: 1ms } ]",
  };
  for (const char* yaml : scenarios) {
    SCOPED_TRACE(yaml);
    BoardOptions options;
    options.scenario = parse_scenario(yaml);
    options.glyph_image = test::glyph_image_file();
    Board board(image, options);
    board.cpu().audit_events(true);
    // A model that forgot to tell the scheduler makes the audit throw.
    RunEnd end = RunEnd::Fault;
    EXPECT_NO_THROW(end = board.run_until(cycles_from_ms(3000)));
    EXPECT_EQ(end, RunEnd::TimeLimit) << board.fault_report();
    EXPECT_GT(board.console().transcript().size(), 0u);
  }
}

}  // namespace
}  // namespace kestrel::sim
