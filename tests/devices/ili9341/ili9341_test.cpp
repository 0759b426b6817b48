/*
 * Drives the panel model the way a bus master would, with command and data writes at chosen board
 * times, and checks what shows on the glass, stays in frame memory, is reported or is logged. One
 * fixture owns the clock, the reporter and the panel, and the parameterised suites reuse it
 * through table rows whose functions take the fixture by reference. Tests of the picture run the
 * bring-up first, since a sleeping, unlit or reset panel shows black, then set a window, send 0x2C
 * and stream pixels. Timing tests attach a TimingChecks object and count violations by rule name.
 * Time moves only where a helper or a test advances the shared clock, so gaps between writes are
 * exact to the cycle.
 */
#include "sim/devices/ili9341/ili9341.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace kestrel::sim {
namespace {

constexpr std::uint16_t RED = 0xF800;
constexpr std::uint16_t BLUE = 0x001F;

// Members are public because the case tables call them from plain lambdas outside the class.
// reporter and lcd are built after clock, which the reporter refers to.
class Ili9341Test : public ::testing::Test {
 public:
  Clock clock;
  Reporter reporter{clock};
  Ili9341 lcd{reporter};

  void at(Cycles t) { clock.advance_to(t); }
  // Sends the command and its parameters at one instant, then moves the clock 10 cycles. Timing
  // cases that wait after a command must subtract those 10.
  void cmd(std::uint8_t c, std::initializer_list<std::uint16_t> params = {}) {
    lcd.write(false, c, clock.now());
    for (auto p : params) lcd.write(true, p, clock.now());
    clock.advance(10);
  }
  // Leaves the clock alone, so a whole run of pixels shares one time. It needs an open memory
  // write (0x2C or 0x3C) before it.
  void pixels(std::initializer_list<std::uint16_t> px) {
    for (auto p : px) lcd.write(true, p, clock.now());
  }
  // Takes a size but sends inclusive ends, high byte first: x = 10 with w = 3 gives end column 12.
  // A width or height of 0 would wrap the unsigned end below the start.
  void window(unsigned x, unsigned y, unsigned w, unsigned h) {
    unsigned xe = x + w - 1, ye = y + h - 1;
    cmd(0x2A, {static_cast<std::uint16_t>(x >> 8), static_cast<std::uint16_t>(x & 0xFF),
               static_cast<std::uint16_t>(xe >> 8), static_cast<std::uint16_t>(xe & 0xFF)});
    cmd(0x2B, {static_cast<std::uint16_t>(y >> 8), static_cast<std::uint16_t>(y & 0xFF),
               static_cast<std::uint16_t>(ye >> 8), static_cast<std::uint16_t>(ye & 0xFF)});
  }
  // Returns at the moment RESX rises, with no time added after it, so waits that follow are
  // measured from that edge.
  void reset_pulse(Cycles width) {
    lcd.reset_pin().mcu_drive_changed(PinDrive::Low, clock.now());
    clock.advance(width);
    lcd.reset_pin().mcu_drive_changed(PinDrive::High, clock.now());
  }
  // What the firmware's bring-up does that matters for the picture: lit
  // backlight, reset pulse, display function control, 16 bpp, sleep out,
  // display on, scan mode 6.
  void bring_up() {
    // The backlight is active low: Low lights it, while High or a floating pin leaves it dark.
    lcd.backlight_pin().mcu_drive_changed(PinDrive::Low, clock.now());
    // The next command follows this pulse at once, without the 5 ms the timing cases ask for, so
    // tests that count violations attach their checks after the bring-up.
    reset_pulse(cycles_from_us(100));
    cmd(0xB6, {0x0A, 0xA2});
    cmd(0x3A, {0x55});
    cmd(0x11);
    clock.advance(cycles_from_ms(10));
    cmd(0x29);
    // 0xC8 is MY|MX with the BGR bit: logical (x, y) then lands on the same glass position, and
    // colours show as written.
    cmd(0x36, {0xC8});
  }
  // Counts what the glass shows, not what memory holds. Pixels written as 0 are not counted, so
  // tests use non-zero colours for ink.
  std::size_t ink_count() const {
    std::size_t n = 0;
    for (auto v : lcd.glass()) n += v != 0;
    return n;
  }
};

TEST_F(Ili9341Test, WindowAutoIncrementsAlongXThenYAndWrapsToItsStart) {
  bring_up();
  window(10, 20, 3, 2);
  cmd(0x2C);
  pixels({1, 2, 3, 4, 5, 6, 7});
  // Row y=20 gets 1,2,3; row 21 gets 4,5,6; the 7th pixel wraps to (10,20).
  EXPECT_EQ(lcd.pixel(10, 20), 7);
  EXPECT_EQ(lcd.pixel(11, 20), 2);
  EXPECT_EQ(lcd.pixel(12, 20), 3);
  EXPECT_EQ(lcd.pixel(10, 21), 4);
  EXPECT_EQ(lcd.pixel(11, 21), 5);
  EXPECT_EQ(lcd.pixel(12, 21), 6);
  EXPECT_EQ(ink_count(), 6u) << "nothing outside the window is written";

  // Memory Write restarts at the window's start; Write Memory Continue does not.
  cmd(0x2C);
  pixels({8});
  cmd(0x3C);
  // The 8 moved the pointer on to (11,20), and 0x3C keeps it there, so the 9 lands beside the 8
  // rather than over it.
  pixels({9});
  EXPECT_EQ(lcd.pixel(10, 20), 8);
  EXPECT_EQ(lcd.pixel(11, 20), 9);
  // The streamed message is evaluated only when the expectation fails, so front() is not called on
  // an empty report list.
  EXPECT_FALSE(reporter.any_from("ILI9341")) << reporter.reports().front().message;
}

// Describes a scan mode as an origin plus two step vectors, which keeps the expected positions
// independent of the model's own address arithmetic.
struct ScanCase {
  unsigned mode;
  // Glass position of the mode's (0,0), and the glass steps of +x and +y.
  int ox, oy, xdx, xdy, ydx, ydy;
};

class ScanModeTest : public Ili9341Test, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(ScanModeTest, SmallWindowLandsOnTheRightGlassPixels) {
  const auto& c = GetParam();
  bring_up();
  // The three mode bits move up to MV, MX and MY (bits 5 to 7), and 0x08 keeps BGR set so colours
  // compare unchanged. Mode 3 gives 0x68.
  cmd(0x36, {static_cast<std::uint16_t>(0x08 | (c.mode << 5))});
  // A 2 x 2 window at (5, 7) in the mode's own coordinates.
  window(5, 7, 2, 2);
  cmd(0x2C);
  pixels({0x1111, 0x2222, 0x3333, 0x4444});
  // Maps a logical position to glass. In mode 1, (6,7) gives gx = 239 - 7 = 232 and gy = 319 - 6 =
  // 313.
  auto expect_at = [&](int x, int y, std::uint16_t v) {
    int gx = c.ox + x * c.xdx + y * c.ydx;
    int gy = c.oy + x * c.xdy + y * c.ydy;
    // Stops a negative position before the cast turns it into a huge unsigned index. A failed
    // ASSERT leaves just this lambda, so the other three positions are still checked.
    ASSERT_GE(gx, 0);
    ASSERT_GE(gy, 0);
    EXPECT_EQ(lcd.pixel(static_cast<unsigned>(gx), static_cast<unsigned>(gy)), v)
        << "mode " << c.mode << " logical (" << x << "," << y << ") at glass (" << gx << "," << gy << ")";
  };
  expect_at(5, 7, 0x1111);
  expect_at(6, 7, 0x2222);
  expect_at(5, 8, 0x3333);
  expect_at(6, 8, 0x4444);
  // Catches stray writes that the four position checks would miss.
  EXPECT_EQ(ink_count(), 4u);
}

// Mode 6 (MY|MX), the firmware's portrait mode, reads upright from the
// top-left corner; mode 0 starts from the diagonally opposite corner.
INSTANTIATE_TEST_SUITE_P(AllEightMadctlCombinations, ScanModeTest,
                         ::testing::Values(ScanCase{0, 239, 319, -1, 0, 0, -1},  // 0x08
                                           ScanCase{1, 239, 319, 0, -1, -1, 0},  // 0x28 MV
                                           ScanCase{2, 0, 319, 1, 0, 0, -1},     // 0x48 MX
                                           ScanCase{3, 0, 319, 0, -1, 1, 0},     // 0x68 MX|MV
                                           ScanCase{4, 239, 0, -1, 0, 0, 1},     // 0x88 MY
                                           ScanCase{5, 239, 0, 0, 1, -1, 0},     // 0xA8 MY|MV
                                           ScanCase{6, 0, 0, 1, 0, 0, 1},        // 0xC8 MY|MX
                                           ScanCase{7, 0, 0, 0, 1, 1, 0}),       // 0xE8 MY|MX|MV
                         [](const auto& info) { return "mode" + std::to_string(info.param.mode); });

TEST_F(Ili9341Test, FullScreenClearInLandscapeCoversTheGlass) {
  bring_up();
  cmd(0x36, {0x28});
  // With MV set the columns run to 319 (0x013F), so the end column needs its high byte as well.
  window(0, 0, 320, 240);
  cmd(0x2C);
  for (unsigned i = 0; i < 320 * 240; ++i) lcd.write(true, RED, clock.now());
  for (auto v : lcd.glass()) ASSERT_EQ(v, RED);
}

// The pixel is written once. The later commands change only how the stored value is shown, which
// is why no new memory write is needed between the checks.
TEST_F(Ili9341Test, ColoursAppearAsWrittenWithBgrSetAndSwappedWithout) {
  bring_up();
  window(0, 0, 1, 1);
  cmd(0x2C);
  pixels({RED});
  EXPECT_EQ(lcd.pixel(0, 0), RED);
  cmd(0x36, {0xC0});  // same scan, BGR clear: the BGR filter shows red data as blue
  EXPECT_EQ(lcd.pixel(0, 0), BLUE);
  cmd(0x36, {0xC8});
  cmd(0x21);  // inversion on
  // The cast is needed because ~ works on int and would give a negative number; cut to 16 bits,
  // the inverse of 0xF800 is 0x07FF.
  EXPECT_EQ(lcd.pixel(0, 0), static_cast<std::uint16_t>(~RED));
  cmd(0x20);
  EXPECT_EQ(lcd.pixel(0, 0), RED);
}

// Holds one way to darken a lit panel. The lambdas capture nothing, so they convert to a plain
// function pointer.
struct DarkCase {
  const char* name;
  void (*darken)(Ili9341Test&);
};

class DarkPanelTest : public Ili9341Test, public ::testing::WithParamInterface<DarkCase> {};

TEST_P(DarkPanelTest, ShowsBlack) {
  bring_up();
  window(0, 0, 240, 320);
  cmd(0x2C);
  for (unsigned i = 0; i < 240 * 320; ++i) lcd.write(true, 0xFFFF, clock.now());
  // Proves the panel was showing white beforehand; otherwise a picture that had never appeared
  // would pass as darkened.
  ASSERT_EQ(lcd.pixel(100, 100), 0xFFFF);
  ASSERT_EQ(ink_count(), 240u * 320u);
  GetParam().darken(*this);
  EXPECT_EQ(ink_count(), 0u);
  EXPECT_EQ(lcd.pixel(100, 100), 0);
}

// Each row changes a single condition and leaves the others lit, so a row fails if the model
// ignores that one condition.
INSTANTIATE_TEST_SUITE_P(
    Ili9341, DarkPanelTest,
    ::testing::Values(
        DarkCase{"backlight_off", [](Ili9341Test& t) { t.lcd.backlight_pin().mcu_drive_changed(PinDrive::High, 0); }},
        DarkCase{"backlight_floating",
                 [](Ili9341Test& t) { t.lcd.backlight_pin().mcu_drive_changed(PinDrive::Floating, 0); }},
        DarkCase{"display_off", [](Ili9341Test& t) { t.cmd(0x28); }},
        DarkCase{"sleep_in", [](Ili9341Test& t) { t.cmd(0x10); }},
        DarkCase{"held_in_reset",
                 [](Ili9341Test& t) { t.lcd.reset_pin().mcu_drive_changed(PinDrive::Low, t.clock.now()); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ili9341Test, ResetPulseRestoresPowerOnStateAndKeepsFrameMemory) {
  bring_up();
  window(3, 4, 1, 1);
  cmd(0x2C);
  pixels({RED});
  ASSERT_FALSE(lcd.sleeping());

  // 20 us is above the 10 us minimum, so this counts as a real reset.
  reset_pulse(cycles_from_us(20));
  EXPECT_TRUE(lcd.sleeping());
  EXPECT_FALSE(lcd.display_on());
  EXPECT_EQ(lcd.madctl(), 0);
  // The bring-up had set 0x55, so reading 0x66 shows the reset value came back and not the last
  // one written.
  EXPECT_EQ(lcd.pixel_format(), 0x66);
  EXPECT_EQ(lcd.column_start(), 0);
  EXPECT_EQ(lcd.column_end(), 239);
  EXPECT_EQ(lcd.page_start(), 0);
  EXPECT_EQ(lcd.page_end(), 319);
  EXPECT_TRUE(lcd.register_params(0xB6).empty());
  // MY|MX put logical (3,4) at GRAM column 236, page 315.
  EXPECT_EQ(lcd.gram()[315 * 240 + 236], RED);

  // Data after reset with no command: ignored and reported.
  pixels({0x1234});
  EXPECT_TRUE(reporter.contains("ILI9341", "no command"));
}

TEST_F(Ili9341Test, GlitchOnResetIsIgnoredAndWritesDuringResetAreDropped) {
  bring_up();
  // 2 us is too short to count as a reset, so the scan mode set by the bring-up must survive.
  reset_pulse(cycles_from_us(2));
  EXPECT_EQ(lcd.madctl(), 0xC8);
  EXPECT_TRUE(reporter.contains("ILI9341", "shorter than"));

  lcd.reset_pin().mcu_drive_changed(PinDrive::Low, clock.now());
  EXPECT_TRUE(lcd.in_reset());
  cmd(0x36, {0x48});
  EXPECT_TRUE(reporter.contains("ILI9341", "RESX is held low"));
  // Makes this low time long enough to be a real reset, after which the scan mode reads 0.
  clock.advance(cycles_from_us(50));
  lcd.reset_pin().mcu_drive_changed(PinDrive::High, clock.now());
  EXPECT_EQ(lcd.madctl(), 0);
  EXPECT_TRUE(lcd.reset_pin().level(clock.now()));
}

TEST_F(Ili9341Test, PowerUpRegistersAreRecordedAndOddTrafficReported) {
  bring_up();
  cmd(0xE0, {0x0F, 0x26, 0x24, 0x0B, 0x0E, 0x09, 0x54, 0xA8, 0x46, 0x0C, 0x17, 0x09, 0x0F, 0x07, 0x00});
  cmd(0xCF, {0x00, 0x81, 0x30});
  EXPECT_EQ(lcd.register_params(0xE0).size(), 15u);
  EXPECT_EQ(lcd.register_params(0xE0)[7], 0xA8);
  EXPECT_EQ(lcd.register_params(0xCF), (std::vector<std::uint8_t>{0x00, 0x81, 0x30}));
  EXPECT_EQ(lcd.register_params(0xB6), (std::vector<std::uint8_t>{0x0A, 0xA2}));
  // Must stay ahead of the odd traffic below, which fills the reporter on purpose.
  EXPECT_FALSE(reporter.any_from("ILI9341"));

  cmd(0xC7, {0xA2, 0x55});
  EXPECT_TRUE(reporter.contains("ILI9341", "extra parameter 0x55"));
  cmd(0xFE);
  EXPECT_TRUE(reporter.contains("ILI9341", "unknown command 0xFE"));
  // Sends two of the four bytes. The shortage can be noticed only when the next command arrives,
  // hence the 0x00 after it; the columns then keep their reset range 0 to 239 instead of starting
  // at 0x0010.
  cmd(0x2A, {0x00, 0x10});
  cmd(0x00);
  EXPECT_TRUE(reporter.contains("ILI9341", "CASET ended after 2 of 4"));
  EXPECT_EQ(lcd.column_start(), 0);
  EXPECT_EQ(lcd.column_end(), 239);
  cmd(0x33, {0, 0, 0, 0, 0, 0});
  EXPECT_TRUE(reporter.contains("ILI9341", "VSCRDEF is not modelled"));
}

// Data-sheet timing of the panel: each wait just met and just missed.
struct PanelCase {
  const char* name;
  const char* rule;  // empty: nothing reported
  // Drives the panel from power-on (awake board, RESX high); `clock` runs on.
  void (*drive)(Ili9341Test& t);
};

class Ili9341TimingTest : public Ili9341Test, public ::testing::WithParamInterface<PanelCase> {};

TEST_P(Ili9341TimingTest, ReportsWhatTheDataSheetForbids) {
  TimingChecks checks;
  std::vector<std::string> lines;
  checks.set_sink([&](const std::string& l) { lines.push_back(l); });
  lcd.set_timing_checks(&checks);
  GetParam().drive(*this);
  std::string rule = GetParam().rule;
  // A total of 1 also rules out follow-on violations: a missed wait must break its own rule and no
  // other.
  EXPECT_EQ(checks.total(), rule.empty() ? 0u : 1u) << (lines.empty() ? "" : lines[0]);
  if (!rule.empty()) {
    EXPECT_EQ(checks.count("ILI9341", rule), 1u) << (lines.empty() ? "" : lines[0]);
  }
}

// The cases miss a limit by single cycles, which is why waits are written in cycles and not in
// fractions of a millisecond.
constexpr Cycles kMs = cycles_from_ms(1);

// Reset, Sleep Out and every wait kept, 200 ms ago.
void awake(Ili9341Test& t) {
  t.reset_pulse(cycles_from_us(20));
  t.clock.advance(120 * kMs);
  t.cmd(0x11);
  // Longer than the longest wait in these cases, 120 ms, so nothing left over from this Sleep Out
  // can add a second violation.
  t.clock.advance(200 * kMs);
}

INSTANTIATE_TEST_SUITE_P(
    DataSheet, Ili9341TimingTest,
    ::testing::Values(
        // RESX low at least 10 us.
        PanelCase{"reset_pulse_met", "", [](Ili9341Test& t) { t.reset_pulse(cycles_from_us(10)); }},
        PanelCase{"reset_pulse_missed", "tRW (RESX low)",
                  [](Ili9341Test& t) { t.reset_pulse(cycles_from_us(10) - 1); }},
        // After a reset in Sleep In: 5 ms before any command.
        PanelCase{"command_after_reset_met", "",
                  [](Ili9341Test& t) {
                    t.reset_pulse(cycles_from_us(20));
                    t.clock.advance(5 * kMs);
                    // Uses a command other than Sleep Out, which has a 120 ms wait of its own and
                    // would be reported at this point.
                    t.cmd(0x3A, {0x55});
                  }},
        PanelCase{"command_after_reset_missed", "command too soon",
                  [](Ili9341Test& t) {
                    t.reset_pulse(cycles_from_us(20));
                    // The pulse helper adds no time after the edge, so subtracting 1 makes the
                    // command exactly one cycle early.
                    t.clock.advance(5 * kMs - 1);
                    t.cmd(0x3A, {0x55});
                  }},
        // Sleep Out 120 ms after the reset.
        PanelCase{"sleep_out_after_reset_met", "",
                  [](Ili9341Test& t) {
                    t.reset_pulse(cycles_from_us(20));
                    t.clock.advance(120 * kMs);
                    t.cmd(0x11);
                  }},
        PanelCase{"sleep_out_after_reset_missed", "Sleep Out too soon",
                  [](Ili9341Test& t) {
                    t.reset_pulse(cycles_from_us(20));
                    t.clock.advance(120 * kMs - 1);
                    t.cmd(0x11);
                  }},
        // A reset while awake (Sleep Out mode): 120 ms before any command.
        PanelCase{"command_after_reset_awake_missed", "command too soon",
                  [](Ili9341Test& t) {
                    awake(t);
                    t.reset_pulse(cycles_from_us(20));
                    // Far beyond the 5 ms that is enough after a reset in Sleep In, so a violation
                    // here shows that the panel's state before the reset decides the wait.
                    t.clock.advance(120 * kMs - 11);
                    t.cmd(0x3A, {0x55});
                  }},
        // After Sleep Out: 5 ms before the next command, 120 ms before Sleep In.
        PanelCase{"command_after_sleep_out_met", "",
                  [](Ili9341Test& t) {
                    awake(t);
                    // A second Sleep Out to a panel already awake. The wait is counted from this
                    // one, since the first lies more than 200 ms back.
                    t.cmd(0x11);
                    // The command before has already moved the clock by 10, so the next write
                    // falls exactly 5 ms after it. The missed case subtracts 11 and falls one
                    // cycle short.
                    t.clock.advance(5 * kMs - 10);
                    t.cmd(0x29);
                  }},
        PanelCase{"command_after_sleep_out_missed", "command too soon",
                  [](Ili9341Test& t) {
                    awake(t);
                    t.cmd(0x11);
                    t.clock.advance(5 * kMs - 11);
                    t.cmd(0x29);
                  }},
        PanelCase{"sleep_in_after_sleep_out_met", "",
                  [](Ili9341Test& t) {
                    awake(t);
                    t.cmd(0x11);
                    t.clock.advance(120 * kMs - 10);
                    t.cmd(0x10);
                  }},
        PanelCase{"sleep_in_after_sleep_out_missed", "Sleep In too soon",
                  [](Ili9341Test& t) {
                    awake(t);
                    t.cmd(0x11);
                    // Leaves the gap one cycle under 120 ms but well over 5 ms, so the general
                    // command wait is kept and just the Sleep In rule breaks.
                    t.clock.advance(120 * kMs - 11);
                    t.cmd(0x10);
                  }},
        // After Sleep In: 120 ms before Sleep Out.
        PanelCase{"sleep_out_after_sleep_in_missed", "Sleep Out too soon",
                  [](Ili9341Test& t) {
                    awake(t);
                    t.cmd(0x10);
                    t.clock.advance(120 * kMs - 11);
                    t.cmd(0x11);
                  }}),
    [](const ::testing::TestParamInfo<PanelCase>& info) { return std::string(info.param.name); });

// A pixel stream takes a short way while nothing needs looking at: each of
// these changes in the middle of one must count from the next pixel on.
struct MidStreamCase {
  const char* name;
  void (*change)(Ili9341Test& t, TimingChecks& checks);
  void (*expect)(Ili9341Test& t, TimingChecks& checks);
};

class Ili9341MidStreamTest : public Ili9341Test, public ::testing::WithParamInterface<MidStreamCase> {};

TEST_P(Ili9341MidStreamTest, NextPixelsSeeTheChange) {
  TimingChecks checks;
  checks.set_sink([](const std::string&) {});
  bring_up();
  // Eight columns leave room for the three pixels, so the pointer does not wrap unless a case
  // moves the window.
  window(0, 0, 8, 1);
  cmd(0x2C);
  // Gets the stream under way before the change; the pointer now stands at column 1, where the 2
  // is due.
  pixels({1});
  GetParam().change(*this, checks);
  pixels({2, 3});
  GetParam().expect(*this, checks);
}

// Scan mode 6 (MY|MX) puts logical (x, 0) at GRAM page 319, column 239 - x.
std::uint16_t first_row_at(const Ili9341Test& t, unsigned x) { return t.lcd.gram()[319 * 240 + 239 - x]; }

INSTANTIATE_TEST_SUITE_P(
    Changes, Ili9341MidStreamTest,
    ::testing::Values(
        MidStreamCase{"bus_timing_turns_bad",
                      [](Ili9341Test& t, TimingChecks& checks) {
                        t.lcd.set_timing_checks(&checks);
                        // Only the 50 ns cycle is under its minimum of 66; the other figures sit
                        // exactly on theirs and add no violations.
                        t.lcd.set_write_strobe(LcdWriteStrobe{50, 15, 15, 10, 10, 15});
                      },
                      [](Ili9341Test& t, TimingChecks& checks) {
                        // Counts 2 and 3 but not the first pixel, which was written before the
                        // checks were attached.
                        EXPECT_EQ(checks.count("ILI9341", "twc (write cycle)"), 2u);
                        EXPECT_EQ(first_row_at(t, 2), 3) << "still stored";
                      }},
        MidStreamCase{"reset_held_low",
                      [](Ili9341Test& t, TimingChecks&) { t.lcd.reset_pin().mcu_drive_changed(PinDrive::Low, t.clock.now()); },
                      [](Ili9341Test& t, TimingChecks&) {
                        EXPECT_TRUE(t.reporter.contains("ILI9341", "RESX is held low"));
                        EXPECT_EQ(first_row_at(t, 1), 0) << "dropped";
                      }},
        MidStreamCase{"log_opened",
                      [](Ili9341Test& t, TimingChecks&) {
                        t.lcd.enable_log(true);
                        // Starts a record that the coming pixels can join, without sending the
                        // pointer back as 0x2C would.
                        t.cmd(0x3C);
                      },
                      [](Ili9341Test& t, TimingChecks&) {
                        // Closes the pixel run still being gathered; without it the record would
                        // not yet be in the log.
                        t.lcd.flush_log();
                        ASSERT_EQ(t.lcd.log().size(), 1u);
                        EXPECT_EQ(format_lcd_transaction(t.lcd.log()[0]), "0x3C RAMWRC 2 px, 0x0002 .. 0x0003");
                        EXPECT_EQ(first_row_at(t, 2), 3) << "continued where the pointer was";
                      }},
        MidStreamCase{"pixel_format_18bpp",
                      [](Ili9341Test& t, TimingChecks&) {
                        t.cmd(0x3A, {0x66});
                        // The format command ended the memory write, so 0x3C reopens it at the
                        // same pointer.
                        t.cmd(0x3C);
                      },
                      [](Ili9341Test& t, TimingChecks&) {
                        EXPECT_TRUE(t.reporter.contains("ILI9341", "not 16 bpp); stored as RGB565"));
                        EXPECT_EQ(first_row_at(t, 2), 3);
                      }},
        MidStreamCase{"window_end_moved_behind_the_pointer",
                      [](Ili9341Test& t, TimingChecks&) {
                        t.cmd(0x2A, {0, 0, 0, 0});  // end column 0: the pointer (column 1) is past it
                        t.cmd(0x3C);
                      },
                      [](Ili9341Test& t, TimingChecks&) {
                        // Past the end column the pointer wraps to the window's start at once.
                        EXPECT_EQ(first_row_at(t, 1), 2);
                        // The 2 is stored at column 1 first, and the pointer wraps after that
                        // store, so the 3 replaces the 1 at column 0 and column 2 stays empty.
                        EXPECT_EQ(first_row_at(t, 2), 0);
                        EXPECT_EQ(first_row_at(t, 0), 3) << "over the first pixel";
                      }},
        MidStreamCase{"scan_mode_changed",
                      [](Ili9341Test& t, TimingChecks&) {
                        t.cmd(0x36, {0x08});  // no mirroring: the pointer's column 1 is GRAM column 1
                        t.cmd(0x3C);
                      },
                      [](Ili9341Test& t, TimingChecks&) {
                        // The pointer keeps its logical place (1,0) while the mapping changes, so
                        // the 2 moves from GRAM page 319 to page 0.
                        EXPECT_EQ(t.lcd.gram()[1], 2);
                        EXPECT_EQ(t.lcd.gram()[2], 3);
                        EXPECT_EQ(first_row_at(t, 1), 0) << "nothing where the old mode put it";
                      }},
        MidStreamCase{"window_past_the_frame",
                      [](Ili9341Test& t, TimingChecks&) {
                        t.cmd(0x36, {0x08});  // no mirroring: column x is GRAM column x
                        // Spans columns 238 to 241 of a frame 240 wide: the 2 and 3 fit, and the
                        // next two fall outside.
                        t.window(238, 0, 4, 1);
                        t.cmd(0x2C);
                      },
                      [](Ili9341Test& t, TimingChecks&) {
                        // Sent here because the test body writes just two pixels after the change,
                        // and those still lie within the frame.
                        t.pixels({4, 5});
                        EXPECT_EQ(t.lcd.gram()[238], 2);
                        EXPECT_EQ(t.lcd.gram()[239], 3);
                        EXPECT_TRUE(t.reporter.contains("ILI9341", "pixel at column 240, page 0 lies outside"));
                      }}),
    [](const ::testing::TestParamInfo<MidStreamCase>& info) { return std::string(info.param.name); });

struct StrobeCase {
  const char* name;
  LcdWriteStrobe strobe;
  const char* rule;  // empty: nothing reported
};

class Ili9341StrobeTest : public Ili9341Test, public ::testing::WithParamInterface<StrobeCase> {};

// Each 0x00 command is a single bus write without parameters, so a bad figure must be counted
// exactly twice.
TEST_P(Ili9341StrobeTest, WriteCycleAgainstTheBusTiming) {
  TimingChecks checks;
  checks.set_sink([](const std::string&) {});
  LcdWriteStrobe strobe = GetParam().strobe;
  lcd.set_timing_checks(&checks);
  lcd.set_write_strobe(strobe);
  cmd(0x00);
  cmd(0x00);
  std::string rule = GetParam().rule;
  // A bad setting counts every write made with it.
  EXPECT_EQ(checks.total(), rule.empty() ? 0u : 2u);
  if (!rule.empty()) {
    EXPECT_EQ(checks.count("ILI9341", rule), 2u);
  }
}

// twc 66 ns, twrl and twrh 15 ns, tdst and tdht 10 ns, tcs 15 ns (a good
// baseline, then one figure at a time just under its minimum).
constexpr LcdWriteStrobe kGood{66, 15, 15, 10, 10, 15};
// Changes one field of a copy of the baseline, chosen by member pointer, so a case can break no
// more than the rule it names.
LcdWriteStrobe with(double LcdWriteStrobe::*field, double value) {
  LcdWriteStrobe s = kGood;
  s.*field = value;
  return s;
}

// The baseline sits exactly on the minimums and passes, so the limits are inclusive; 0.1 ns less
// is a violation.
INSTANTIATE_TEST_SUITE_P(
    DataSheet, Ili9341StrobeTest,
    ::testing::Values(StrobeCase{"all_met", kGood, ""},
                      StrobeCase{"twc_missed", with(&LcdWriteStrobe::cycle_ns, 65.9), "twc (write cycle)"},
                      StrobeCase{"twrl_missed", with(&LcdWriteStrobe::wr_low_ns, 14.9), "twrl (WRX low)"},
                      StrobeCase{"twrh_missed", with(&LcdWriteStrobe::wr_high_ns, 14.9), "twrh (WRX high)"},
                      StrobeCase{"tdst_missed", with(&LcdWriteStrobe::data_setup_ns, 9.9), "tdst (data set-up)"},
                      StrobeCase{"tdht_missed", with(&LcdWriteStrobe::data_hold_ns, 9.9), "tdht (data hold)"},
                      StrobeCase{"tcs_missed", with(&LcdWriteStrobe::cs_setup_ns, 14.9), "tcs (chip select set-up)"}),
    [](const ::testing::TestParamInfo<StrobeCase>& info) { return std::string(info.param.name); });

TEST_F(Ili9341Test, LogRecordsCommandsWithParametersAndSummarisesPixelRuns) {
  // Opened before the bring-up, whose five commands fill records 0 to 4. The window adds 5 and 6,
  // and the two memory writes 7 and 8, which makes nine.
  lcd.enable_log(true);
  std::vector<std::string> streamed;
  lcd.set_log_sink([&](const LcdTransaction& t) { streamed.push_back(format_lcd_transaction(t)); });
  bring_up();
  window(8, 300, 16, 16);
  cmd(0x2C);
  for (int i = 0; i < 256; ++i) lcd.write(true, 0x0000, clock.now());
  // Ends the first run, so the 256 equal pixels and the three mixed ones become separate records.
  cmd(0x2C);
  pixels({1, 2, 3});
  // No command follows the last run, so it has to be flushed before the log is counted.
  lcd.flush_log();

  const auto& log = lcd.log();
  ASSERT_EQ(log.size(), 9u);
  EXPECT_EQ(format_lcd_transaction(log[0]), "0xB6 DISCTRL 0A A2");
  EXPECT_EQ(format_lcd_transaction(log[2]), "0x11 SLPOUT");
  // The end column is 8 + 16 - 1 = 23, or 0x17; likewise pages 300 to 315 read 01 2C to 01 3B in
  // the next record.
  EXPECT_EQ(format_lcd_transaction(log[5]), "0x2A CASET 00 08 00 17");
  EXPECT_EQ(format_lcd_transaction(log[6]), "0x2B PASET 01 2C 01 3B");
  EXPECT_EQ(format_lcd_transaction(log[7]), "0x2C RAMWR 256 px of 0x0000");
  EXPECT_EQ(format_lcd_transaction(log[8]), "0x2C RAMWR 3 px, 0x0001 .. 0x0003");
  EXPECT_EQ(log[7].pixels, 256u);
  // Holds because the command helper moves the clock by 10 after each command.
  EXPECT_GT(log[6].when, log[5].when);
  // The sink must have received each record once, the flushed one included.
  ASSERT_EQ(streamed.size(), log.size());
  EXPECT_EQ(streamed[7], "0x2C RAMWR 256 px of 0x0000");
}

}  // namespace
}  // namespace kestrel::sim
