// Data-sheet timing at the sensor: the two-wire bus timing of the master
// (fast-mode limits) and the sensor's start-up waits, each limit just met
// and just missed; and the reporter that counts what they find.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/support/bitbang_master.h"
#include "sim/base/timing_check.h"
#include "sim/devices/mpu6050/mpu6050.h"
#include "sim/devices/twowire/twowire_bus.h"
#include "sim/world/motion_world.h"

namespace kestrel::sim {
namespace {

// The fewest whole cycles that last at least `ns`: the shortest time that
// meets a minimum (one cycle less misses it).
Cycles cycles_at_least(double ns) { return static_cast<Cycles>(std::ceil(ns * kCoreHz / 1e9)); }

// Edge-by-edge timing of one scripted sequence, all gaps in cycles. The
// defaults meet every limit with room (2 us phases, 250 kHz).
struct Gaps {
  Cycles hd_sta = 144;   // START to the first SCL fall
  Cycles low = 144;      // SCL low phase of a data bit
  Cycles su_dat = 44;    // SDA change to SCL rise (within `low`)
  Cycles high = 144;     // SCL high phase of a data bit
  Cycles su_sta = 144;   // SCL rise to the repeated START
  Cycles su_sto = 144;   // SCL rise to STOP
  Cycles buf = 144;      // STOP to the next START
};

// Drives the lines of a bus with no target (the master alone moves SDA):
// START, two data bits, repeated START, one bit, STOP, a new START after the
// bus-free time, one bit, STOP.
class Script {
 public:
  Script(TwoWireBus& bus, const Gaps& g) : bus_(bus), g_(g) {}

  void run() {
    at_ = 1000;
    start();
    bit(false);
    bit(true);
    repeated_start();
    bit(false);
    stop();
    at_ += g_.buf;
    sda(false);  // START
    after_start();
    bit(true);
    stop();
  }

 private:
  void scl(bool high) { bus_.scl().mcu_drive_changed(high ? PinDrive::Released : PinDrive::Low, at_); }
  void sda(bool high) { bus_.sda().mcu_drive_changed(high ? PinDrive::Released : PinDrive::Low, at_); }
  void start() {
    sda(false);
    after_start();
  }
  void after_start() {
    at_ += g_.hd_sta;
    scl(false);
  }
  // SCL is low on entry and on exit.
  void bit(bool value) {
    at_ += g_.low - g_.su_dat;
    sda(value);
    at_ += g_.su_dat;
    scl(true);
    at_ += g_.high;
    scl(false);
  }
  // The firmware's pattern: SDA released one cycle before SCL rises (no data
  // bit is clocked, so this is no data set-up), then SDA falls.
  void repeated_start() {
    at_ += g_.low - 1;
    sda(true);
    at_ += 1;
    scl(true);
    at_ += g_.su_sta;
    sda(false);
    after_start();
  }
  void stop() {
    at_ += g_.low - g_.su_dat;
    sda(false);
    at_ += g_.su_dat;
    scl(true);
    at_ += g_.su_sto;
    sda(true);
  }

  TwoWireBus& bus_;
  Gaps g_;
  Cycles at_ = 0;
};

struct BusCase {
  const char* name;
  const char* rule;
  bool violates;
  void (*shape)(Gaps&);
};

class TwoWireTimingTest : public ::testing::TestWithParam<BusCase> {};

TEST_P(TwoWireTimingTest, EachLimitJustMetAndJustMissed) {
  const BusCase& c = GetParam();
  Clock clock;
  Reporter reporter{clock};
  TwoWireBus bus{reporter};
  TimingChecks checks{TimingMode::Warn};
  std::vector<std::string> lines;
  checks.set_sink([&](const std::string& l) { lines.push_back(l); });
  bus.set_timing_checks(&checks);
  Gaps g;
  c.shape(g);
  Script(bus, g).run();

  // The script has that phase more than once; each is counted.
  if (c.violates)
    EXPECT_GE(checks.count("I2C", c.rule), 1u);
  else
    EXPECT_EQ(checks.count("I2C", c.rule), 0u);
  // Nothing else is reported: each case moves one limit only.
  EXPECT_EQ(checks.total(), checks.count("I2C", c.rule));
  if (c.violates) {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(std::string("timing: I2C ") + c.rule + ": "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(", needs "), std::string::npos) << lines[0];
  }
}

// Fast-mode minima: 1.3 us tLOW and tBUF, 0.6 us tHIGH and the START/STOP
// set-up and hold times, 100 ns data set-up, and 400 kHz at most.
INSTANTIATE_TEST_SUITE_P(
    FastMode, TwoWireTimingTest,
    ::testing::Values(
        BusCase{"defaults", "tLOW", false, [](Gaps&) {}},
        BusCase{"tLOW_met", "tLOW", false, [](Gaps& g) { g.low = cycles_at_least(1300); }},
        BusCase{"tLOW_missed", "tLOW", true, [](Gaps& g) { g.low = cycles_at_least(1300) - 1; }},
        BusCase{"tHIGH_met", "tHIGH", false, [](Gaps& g) { g.high = cycles_at_least(600); }},
        BusCase{"tHIGH_missed", "tHIGH", true, [](Gaps& g) { g.high = cycles_at_least(600) - 1; }},
        // 2.5 us per clock at the limit: 181 cycles is 398 kHz, 179 is 402 kHz.
        BusCase{"fSCL_met", "fSCL", false, [](Gaps& g) { g.low = 100, g.high = 81; }},
        BusCase{"fSCL_missed", "fSCL", true, [](Gaps& g) { g.low = 100, g.high = 79; }},
        BusCase{"tSU_DAT_met", "tSU;DAT", false, [](Gaps& g) { g.su_dat = cycles_at_least(100); }},
        BusCase{"tSU_DAT_missed", "tSU;DAT", true, [](Gaps& g) { g.su_dat = cycles_at_least(100) - 1; }},
        BusCase{"tHD_STA_met", "tHD;STA", false, [](Gaps& g) { g.hd_sta = cycles_at_least(600); }},
        BusCase{"tHD_STA_missed", "tHD;STA", true, [](Gaps& g) { g.hd_sta = cycles_at_least(600) - 1; }},
        BusCase{"tSU_STA_met", "tSU;STA", false, [](Gaps& g) { g.su_sta = cycles_at_least(600); }},
        BusCase{"tSU_STA_missed", "tSU;STA", true, [](Gaps& g) { g.su_sta = cycles_at_least(600) - 1; }},
        BusCase{"tSU_STO_met", "tSU;STO", false, [](Gaps& g) { g.su_sto = cycles_at_least(600); }},
        BusCase{"tSU_STO_missed", "tSU;STO", true, [](Gaps& g) { g.su_sto = cycles_at_least(600) - 1; }},
        BusCase{"tBUF_met", "tBUF", false, [](Gaps& g) { g.buf = cycles_at_least(1300); }},
        BusCase{"tBUF_missed", "tBUF", true, [](Gaps& g) { g.buf = cycles_at_least(1300) - 1; }}),
    [](const ::testing::TestParamInfo<BusCase>& info) { return std::string(info.param.name); });

TEST(TwoWireTiming, PinsMadeOutputsTogetherAreNoStart) {
  // Both lines go low in one register write (SDA taken first), then a STOP
  // a few cycles later. No START was meant, so no clock timing applies.
  Clock clock;
  Reporter reporter{clock};
  TwoWireBus bus{reporter};
  TimingChecks checks;
  checks.set_sink([](const std::string&) {});
  bus.set_timing_checks(&checks);
  bus.sda().mcu_drive_changed(PinDrive::Low, 500);
  bus.scl().mcu_drive_changed(PinDrive::Low, 500);
  bus.scl().mcu_drive_changed(PinDrive::Released, 505);
  bus.sda().mcu_drive_changed(PinDrive::Released, 600);
  EXPECT_EQ(checks.total(), 0u);
}

// Acknowledges every address and byte.
class AckAll : public TwoWireTarget {
 public:
  std::uint8_t address() const override { return 0x68; }
  bool on_address(bool, bool, Cycles) override { return true; }
  bool on_write(std::uint8_t, Cycles) override { return true; }
  std::uint8_t on_read(Cycles) override { return 0; }
};

TEST(TwoWireTiming, BitBangingWithoutDelaysBreaksTheClockLimits) {
  Clock clock;
  Reporter reporter{clock};
  TwoWireBus bus{reporter};
  AckAll target;
  bus.attach(target);
  TimingChecks checks;
  std::vector<std::string> lines;
  checks.set_sink([&](const std::string& l) { lines.push_back(l); });
  bus.set_timing_checks(&checks);
  test::BitBangMaster master{bus, clock, 3};
  master.config(true);
  std::vector<std::uint8_t> bytes(20, 0x55);
  master.write(0x68, 0x10, bytes);
  // 22 bytes of 9 clocks: every low and high phase is short.
  EXPECT_GE(checks.count("I2C", "tLOW"), 22u * 9 - 1);
  EXPECT_GE(checks.count("I2C", "tHIGH"), 22u * 9);
  EXPECT_GE(checks.count("I2C", "fSCL"), 22u * 9 - 1);
  // Repeats are counted, not printed: one line per rule plus one at 10 and 100.
  std::size_t tlow_lines = 0;
  for (const auto& l : lines)
    if (l.find("I2C tLOW") != std::string::npos) ++tlow_lines;
  EXPECT_EQ(tlow_lines, 3u);
}

// ------------------------------------------------------------ the sensor

struct StartupCase {
  const char* name;
  bool device_reset;  // else from power-up
  Cycles after;       // from power-up or the reset to the access
  bool violates;
};

class SensorStartupTest : public ::testing::TestWithParam<StartupCase> {};

TEST_P(SensorStartupTest, RegisterAccessWaitsForStartUp) {
  const StartupCase& c = GetParam();
  Clock clock;
  Reporter reporter{clock};
  MotionWorld world{Scenario{}};
  Mpu6050 sensor{world, reporter};
  TimingChecks checks;
  checks.set_sink([](const std::string&) {});
  sensor.set_timing_checks(&checks);
  Cycles from = 0;
  if (c.device_reset) {
    from = cycles_from_ms(500);
    sensor.write_register(mpu6050::PWR_MGMT_1, 0x80, from);
  }
  sensor.on_address(false, false, from + c.after);
  EXPECT_EQ(checks.count("MPU6050", "start-up after power-up"), c.violates ? 1u : 0u);
  EXPECT_EQ(checks.total(), c.violates ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    HundredMilliseconds, SensorStartupTest,
    ::testing::Values(StartupCase{"power_up_met", false, cycles_from_ms(100), false},
                      StartupCase{"power_up_missed", false, cycles_from_ms(100) - 1, true},
                      // No published wait after a device reset: none is asked.
                      StartupCase{"device_reset_2ms", true, cycles_from_ms(2), false}),
    [](const ::testing::TestParamInfo<StartupCase>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ the reporter

TEST(TimingChecks, CountsRepeatsAndSummarisesPerDeviceAndRule) {
  TimingChecks checks{TimingMode::Fail};
  std::vector<std::string> lines;
  checks.set_sink([&](const std::string& l) { lines.push_back(l); });
  for (int i = 0; i < 1000; ++i) checks.violation("I2C", "tLOW", "0.20 us", ">= 1.30 us", cycles_from_us(10 + i));
  checks.violation("ILI9341", "tRW (RESX low)", "5.00 us", ">= 10.00 us", cycles_from_ms(2));
  // The first of each in full with its board time, then 10, 100, 1000.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "timing: I2C tLOW: 0.20 us, needs >= 1.30 us at 0.000010000 s");
  EXPECT_NE(lines[1].find("10 violations so far"), std::string::npos) << lines[1];
  EXPECT_NE(lines[3].find("1000 violations so far"), std::string::npos) << lines[3];
  EXPECT_EQ(lines[4], "timing: ILI9341 tRW (RESX low): 5.00 us, needs >= 10.00 us at 0.002000000 s");

  EXPECT_EQ(checks.total(), 1001u);
  EXPECT_TRUE(checks.failed());
  auto summary = checks.summary();
  ASSERT_EQ(summary.size(), 3u);
  EXPECT_NE(summary[0].find("1001 data-sheet timing violations (the run fails)"), std::string::npos);
  EXPECT_NE(summary[1].find("I2C tLOW: 1000, first at 0.000010000 s"), std::string::npos) << summary[1];
  EXPECT_NE(summary[2].find("ILI9341 tRW (RESX low): 1, first at"), std::string::npos) << summary[2];
}

TEST(TimingChecks, WarnNeverFailsAndModesParse) {
  TimingChecks warn{TimingMode::Warn};
  warn.set_sink([](const std::string&) {});
  warn.violation("x", "y", "1", "2", 0);
  EXPECT_FALSE(warn.failed());
  EXPECT_EQ(warn.summary().size(), 2u);
  EXPECT_EQ(TimingChecks{TimingMode::Fail}.summary(),
            std::vector<std::string>{"timing: no data-sheet timing violations"});
  EXPECT_EQ(parse_timing_mode("off"), TimingMode::Off);
  EXPECT_EQ(parse_timing_mode("fail"), TimingMode::Fail);
  EXPECT_FALSE(parse_timing_mode("Warn"));
  EXPECT_FALSE(parse_timing_mode(""));
}

}  // namespace
}  // namespace kestrel::sim
