// The data-sheet timing checks on the whole board, both ways: a probe image
// that bit-bangs the sensor bus with no delays raises the two-wire timing
// report, and the unmodified firmware on the demo scenario raises none.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "tests/support/board_harness.h"

namespace kestrel::sim {
namespace {


TEST(BoardTimingChecks, BitBangingTheSensorBusFlatOutIsReported) {
  ElfImage image = ElfImage::load(TIMING_PROBE_ELF);
  BoardOptions options;
  options.scenario = resting_board_scenario();
  Board board(image, options);
  std::vector<std::string> lines;
  board.timing_checks().set_sink([&](const std::string& l) { lines.push_back(l); });
  board.run_for(cycles_from_ms(1));
  ASSERT_GT(board.cpu().read32(image.symbol("transfers_done")->address), 10u) << "the probe ran";

  // The sensor saw the writes (the decoder follows any speed) ...
  EXPECT_NE(board.sensor_bus().render_log().find("S 0xD0+ 0x19+ 0x07+ P"), std::string::npos);
  // ... and every clock was far too short.
  const TimingChecks& t = board.timing_checks();
  EXPECT_GT(t.count("I2C", "tLOW"), 100u);
  EXPECT_GT(t.count("I2C", "tHIGH"), 100u);
  EXPECT_GT(t.count("I2C", "fSCL"), 100u);
  ASSERT_FALSE(lines.empty());
  bool reported = false;
  for (const auto& l : lines) reported = reported || l.rfind("timing: I2C tLOW: ", 0) == 0;
  EXPECT_TRUE(reported);
}

TEST(BoardTimingChecks, OffChecksNothing) {
  ElfImage image = ElfImage::load(TIMING_PROBE_ELF);
  BoardOptions options;
  options.scenario = resting_board_scenario();
  options.timing_checks = TimingMode::Off;
  Board board(image, options);
  board.run_for(cycles_from_ms(1));
  EXPECT_EQ(board.timing_checks().total(), 0u);
}

TEST(BoardTimingChecks, TheFirmwareKeepsTheBusPanelFlashAndConsoleTiming) {
  ElfImage image = ElfImage::load(test::firmware_file("kestrel.elf"));
  BoardOptions options;
  options.scenario = load_scenario(KESTREL_SOURCE_DIR "/scenarios/demo.yaml");
  options.glyph_image = test::glyph_image_file();
  Board board(image, options);
  std::vector<std::string> lines;
  board.timing_checks().set_sink([&](const std::string& l) { lines.push_back(l); });
  // Past the start-up and the first angle lines: every kind of bus traffic.
  board.run_for(cycles_from_ms(3000));
  ASSERT_NE(board.console().transcript().find("Pitch is:"), std::string::npos);

  std::string all;
  for (const auto& l : lines) all += l + "\n";
  const TimingChecks& t = board.timing_checks();
  EXPECT_EQ(t.count_device("I2C"), 0u) << all;
  EXPECT_EQ(t.count_device("ILI9341"), 0u) << all;
  EXPECT_EQ(t.count_device("SPI flash"), 0u) << all;
  EXPECT_EQ(t.count_device("console"), 0u) << all;
  EXPECT_EQ(t.total(), 0u) << all;
}

// Checking only looks: the same run with the checks off and failing gives
// the same console, screen and bus traffic.
TEST(BoardTimingChecks, ChecksNeverChangeWhatARunComputes) {
  ElfImage image = ElfImage::load(test::firmware_file("kestrel.elf"));
  auto run = [&](TimingMode mode) {
    BoardOptions options;
    options.scenario = load_scenario(KESTREL_SOURCE_DIR "/scenarios/demo.yaml");
    options.glyph_image = test::glyph_image_file();
    options.timing_checks = mode;
    auto board = std::make_unique<Board>(image, options);
    board->run_for(cycles_from_ms(2500));
    return board;
  };
  auto off = run(TimingMode::Off);
  auto fail = run(TimingMode::Fail);
  EXPECT_EQ(off->timing_checks().total(), 0u);
  EXPECT_EQ(off->console().transcript(), fail->console().transcript());
  EXPECT_EQ(off->lcd().gram(), fail->lcd().gram());
  EXPECT_EQ(off->sensor_bus().render_log(), fail->sensor_bus().render_log());
  EXPECT_EQ(off->clock().now(), fail->clock().now());
}

// The panel's write cycle from what the firmware programs into the FSMC
// (ADDSET 2, DATAST 4 at 72 MHz: 7 HCLK per write, the chip select 27.8 ns
// ahead of WR), then from a BTR4 that a broken firmware might write
// (ADDSET 0, DATAST 1: 2 HCLK, 27.8 ns).
TEST(BoardTimingChecks, PanelWriteCycleFollowsTheFsmcTiming) {
  ElfImage image = ElfImage::load(test::firmware_file("kestrel.elf"));
  BoardOptions options;
  options.scenario = resting_board_scenario();
  Board board(image, options);
  board.run_for(cycles_from_ms(400));
  const double hclk_ns = 1e9 / 72e6;
  LcdWriteStrobe s = fsmc_lcd_write_strobe(board.soc().fsmc, board.soc().rcc.hclk_hz());
  EXPECT_NEAR(s.cycle_ns, 7 * hclk_ns, 1e-9);
  EXPECT_NEAR(s.wr_low_ns, 4 * hclk_ns, 1e-9);
  EXPECT_NEAR(s.wr_high_ns, 3 * hclk_ns, 1e-9);
  EXPECT_NEAR(s.data_setup_ns, 4 * hclk_ns, 1e-9);
  EXPECT_NEAR(s.data_hold_ns, hclk_ns, 1e-9);
  EXPECT_NEAR(s.cs_setup_ns, 2 * hclk_ns, 1e-9);
  EXPECT_EQ(board.timing_checks().count_device("ILI9341"), 0u);

  constexpr std::uint32_t kBtr4 = 0x1C;
  board.soc().fsmc.write(kBtr4, 0x00000100, 4);
  board.run_for(cycles_from_ms(2600));  // the firmware draws its first angle lines
  const TimingChecks& t = board.timing_checks();
  EXPECT_GT(t.count("ILI9341", "twc (write cycle)"), 100u) << "every write with the bad timing counts";
  EXPECT_GT(t.count("ILI9341", "twrl (WRX low)"), 100u);   // 1 HCLK, 13.9 ns
  EXPECT_GT(t.count("ILI9341", "twrh (WRX high)"), 100u);  // 1 HCLK
  EXPECT_GT(t.count("ILI9341", "tcs (chip select set-up)"), 100u);  // no address phase at all
  EXPECT_EQ(t.count("ILI9341", "tdst (data set-up)"), 0u);  // 13.9 ns >= 10
  EXPECT_EQ(t.count("ILI9341", "tdht (data hold)"), 0u);
}

// The console's baud error: at most 1.875 % either way of 115200.
TEST(ConsoleTiming, BaudErrorAgainstTheHostReceiver) {
  struct Case {
    std::uint32_t baud;
    bool violates;
  };
  const Case cases[] = {{115200, false}, {117360, false}, {117361, true}, {113040, false}, {113039, true}};
  for (const auto& c : cases) {
    Clock clock;
    Reporter reporter{clock};
    SerialConsole console{reporter};
    TimingChecks checks;
    console.set_timing_checks(&checks);
    console.receive('A', c.baud, 1000);
    EXPECT_EQ(checks.count("console", "baud error"), c.violates ? 1u : 0u) << c.baud;
    EXPECT_EQ(console.transcript(), "A") << "within 3 % the byte still arrives";
  }
}

}  // namespace
}  // namespace kestrel::sim
