// The MPU6050 register core, over the bus and through its register API.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/support/bitbang_master.h"
#include "sim/devices/mpu6050/mpu6050.h"
#include "sim/world/motion_world.h"

namespace kestrel::sim {
namespace {

using namespace mpu6050;
using test::BitBangMaster;

// Exercises the simulated MPU6050 by two routes: bytes bit-banged over a two-wire bus, where the
// Board's clock supplies the time, and direct register calls that carry an explicit time in core
// cycles. Every test builds a fresh Board, whose scenario feeds the motion world that the sensor
// samples, then compares registers with constants or with the world's truth at the expected tick.
// Accesses bring the sensor up to the time they carry, so the times given to one sensor must never
// run backwards. Samples appear only after PWR_MGMT_1 has been written, because the sensor resets
// into sleep. Periods are whole cycles of a 72 MHz core, which makes one 8 kHz tick 9,000 cycles.
Cycles sec(double s) { return static_cast<Cycles>(std::llround(s * kCoreHz)); }

// A board turning about its X axis at `dps` from t = 0 on, so the
// accelerometer's Y and Z change from one sample to the next.
Scenario rolling(double dps) {
  Scenario s;
  MotionEntry e;
  e.kind = MotionEntry::Kind::Rates;
  e.rates_dps = {dps, 0, 0};
  // The entry must outlast every time a test asks for; the latest with this scenario is just past
  // 0.9 s.
  e.until = sec(100);
  s.motion.push_back(e);
  return s;
}

// Member order matters: C++ initialises in declaration order, and the reporter, sensor, bus and
// master are each built from members declared above them.
struct Board {
  Clock clock;
  Reporter reporter{clock};
  MotionWorld world;
  Mpu6050 sensor{world, reporter};
  TwoWireBus bus{reporter};
  BitBangMaster master{bus, clock};

  explicit Board(const Scenario& s = {}) : world(s) {
    bus.attach(sensor);
    master.config(true);
    // Drops what attaching and configuring put in the log, so a rendered log starts with the
    // test's own first transfer.
    bus.clear_log();
  }
  // Returns the master's result: 0 when acknowledged, 1 when the address is refused. 0x68 is the
  // seven-bit address.
  int write(std::uint8_t reg, std::vector<std::uint8_t> data) { return master.write(0x68, reg, data); }
  std::vector<std::uint8_t> read(std::uint8_t reg, std::size_t n) {
    std::vector<std::uint8_t> buf;
    // A failed read is recorded without stopping the test, so callers that index the result rely
    // on the master having filled it.
    EXPECT_EQ(master.read(0x68, reg, n, buf), 0);
    return buf;
  }
  // Goes through peek, which takes no time argument, so it shows what the registers last held. The
  // high byte comes first, and the cast restores the sign: 0xFF, 0x00 gives -256.
  std::int16_t word(std::uint8_t reg) const {
    return static_cast<std::int16_t>((sensor.peek(reg) << 8) | sensor.peek(reg + 1));
  }
  // Register API at an explicit board time.
  void set(std::uint8_t reg, std::uint8_t v, Cycles t) { sensor.write_register(reg, v, t); }
  // Both halves are read at the same time t, so no tick can fall between them and mix two samples.
  std::int16_t get16(std::uint8_t reg, Cycles t) {
    std::uint8_t h = sensor.read_register(reg, t);
    std::uint8_t l = sensor.read_register(reg + 1, t);
    return static_cast<std::int16_t>((h << 8) | l);
  }
};

TEST(Mpu6050Bus, IdentityAnswersAndAbsenceReadsThePullUp) {
  Board b;
  EXPECT_EQ(b.read(WHO_AM_I, 1), std::vector<std::uint8_t>{0x68});
  // On the wire the address is shifted left with the direction in bit 0: 0x68 becomes 0xD0 for
  // writing and 0xD1 for reading. The final minus is the master declining the last byte, which
  // ends the read.
  EXPECT_EQ(render_wire(b.bus.log_records()), "S 0xD0+ 0x75+ Sr 0xD1+ [0x68]- P");

  b.sensor.set_present(false);
  std::vector<std::uint8_t> buf;
  EXPECT_EQ(b.master.read(0x68, WHO_AM_I, 1, buf), 1);
  // Carrying on after the refused address shows the idle line: nobody pulls SDA low, so all eight
  // bits read as 1.
  EXPECT_EQ(b.master.read_bytes_ignoring_acks(0xD0, WHO_AM_I, 1), std::vector<std::uint8_t>{0xFF});
}

TEST(Mpu6050Bus, AddressNotAcknowledgedOnTheChosenTransfers) {
  Board b;
  // Transfers count from 1, and a refused one still counts, which is why the total below is five.
  b.sensor.nack_address_on_transfer(3);
  b.sensor.nack_address_on_transfer(5);
  std::vector<int> results;
  std::vector<std::uint8_t> buf;
  results.push_back(b.write(SMPLRT_DIV, {1}));             // 1
  results.push_back(b.master.read(0x68, WHO_AM_I, 1, buf));  // 2: its repeated start is not a new transfer
  results.push_back(b.write(SMPLRT_DIV, {2}));             // 3: refused
  results.push_back(b.write(SMPLRT_DIV, {3}));             // 4
  results.push_back(b.master.read(0x68, WHO_AM_I, 1, buf));  // 5: refused
  EXPECT_EQ(results, (std::vector<int>{0, 0, 1, 0, 1}));
  EXPECT_EQ(b.sensor.transfers(), 5u);
  // Transfer 3 was refused, so its value 2 never arrived; the 3 comes from transfer 4.
  EXPECT_EQ(b.sensor.peek(SMPLRT_DIV), 3);

  Board c;
  c.sensor.set_present(false);
  EXPECT_EQ(c.write(SMPLRT_DIV, {1}), 1);
  EXPECT_EQ(c.sensor.transfers(), 0u) << "an absent sensor counts nothing";
}

TEST(Mpu6050Registers, ResetValues) {
  Board b;
  Mpu6050FactoryTrim trim;
  // Walks the whole register map with a default of zero, so an unexpected non-zero reset value
  // fails too. The conditions below overwrite that default where a register differs.
  for (unsigned reg = 0; reg < kRegisterCount; ++reg) {
    std::uint8_t want = 0;
    if (reg <= PRODUCT_ID) want = trim.otp[reg];
    if (reg >= SELF_TEST_X && reg <= SELF_TEST_A) want = trim.self_test[reg - SELF_TEST_X];
    if (reg == PWR_MGMT_1) want = 0x40;  // asleep
    if (reg == WHO_AM_I) want = 0x68;
    EXPECT_EQ(b.sensor.peek(static_cast<std::uint8_t>(reg)), want) << register_name(static_cast<std::uint8_t>(reg));
  }
  EXPECT_TRUE(b.sensor.asleep());
  // Asleep there is no sample clock, and kNever stands for the missing period.
  EXPECT_EQ(b.sensor.sample_period(), kNever);
  // The factory offsets carry revision bits 2: a full-sensitivity part.
  auto offs = b.read(XA_OFFS_H, 6);
  // The lowest bits of bytes 5, 3 and 1 form a three-bit number, byte 5 being the most
  // significant. The value 2 is binary 010, so only byte 3 has its bit set.
  EXPECT_EQ(((offs[5] & 1) << 2) | ((offs[3] & 1) << 1) | (offs[1] & 1), 2);
}

TEST(Mpu6050Registers, PointerAutoIncrementsOnWritesAndReads) {
  Board b;
  ASSERT_EQ(b.write(PWR_MGMT_1, {0x01, 0x07}), 0);  // PWR_MGMT_1 and PWR_MGMT_2 in one transfer
  EXPECT_EQ(b.sensor.peek(PWR_MGMT_1), 0x01);
  EXPECT_EQ(b.sensor.peek(PWR_MGMT_2), 0x07);
  // Divider 0x13 is 19, and the filter setting 4 selects the 1 kHz base, so the rate is 1000 / (19
  // + 1) = 50 Hz.
  ASSERT_EQ(b.write(SMPLRT_DIV, {0x13, 0x04, 0x18, 0x01}), 0);
  EXPECT_EQ(b.read(SMPLRT_DIV, 4), (std::vector<std::uint8_t>{0x13, 0x04, 0x18, 0x01}));
  // The read set the pointer back to SMPLRT_DIV and moved it on by four, one past the last byte
  // returned.
  EXPECT_EQ(b.sensor.register_pointer(), ACCEL_CONFIG + 1);
  b.clock.advance(sec(0.05));  // past the first 50 Hz tick
  auto burst = b.read(ACCEL_XOUT_H, 14);
  for (int i = 0; i < 14; ++i) EXPECT_EQ(burst[i], b.sensor.peek(static_cast<std::uint8_t>(ACCEL_XOUT_H + i)));
  EXPECT_EQ(b.word(ACCEL_ZOUT_H), 16384);  // flat: +1 g on Z at +-2 g
}

// Hands out a rising count, so a byte fetched twice or skipped would show in the sequence, and
// keeps written bytes in order.
class RecordingPort : public Mpu6050Port {
 public:
  std::uint8_t read(Cycles) override { return next++; }
  void write(std::uint8_t v, Cycles) override { written.push_back(v); }
  std::uint8_t next = 0x10;
  std::vector<std::uint8_t> written;
};

TEST(Mpu6050Registers, DataPortsKeepThePointer) {
  Board b;
  RecordingPort fifo, mem;
  b.sensor.attach_port(FIFO_R_W, fifo);
  b.sensor.attach_port(MEM_R_W, mem);
  EXPECT_EQ(b.read(FIFO_R_W, 4), (std::vector<std::uint8_t>{0x10, 0x11, 0x12, 0x13}));
  // An ordinary register would have left the pointer four further on; a data port must take a
  // whole burst at one address.
  EXPECT_EQ(b.sensor.register_pointer(), FIFO_R_W);
  ASSERT_EQ(b.write(MEM_R_W, {1, 2, 3}), 0);
  EXPECT_EQ(mem.written, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(b.sensor.register_pointer(), MEM_R_W);
  // A port can't be attached to an ordinary register such as WHO_AM_I.
  EXPECT_THROW(b.sensor.attach_port(WHO_AM_I, fifo), std::invalid_argument);

  Board bare;
  // With no port attached the read still completes, yielding zero, and the reporter names the
  // register.
  EXPECT_EQ(bare.read(FIFO_R_W, 1), std::vector<std::uint8_t>{0x00});
  EXPECT_TRUE(bare.reporter.contains("MPU6050", "FIFO_R_W"));
}

TEST(Mpu6050Registers, DeviceResetRestoresEverythingAndClearsItself) {
  Board b;
  // A second sensor that is never written serves as the reference for reset values, so the
  // comparison needs no table of its own.
  Mpu6050 fresh(b.world, b.reporter);
  b.set(PWR_MGMT_1, 0x01, 0);
  b.set(SMPLRT_DIV, 7, 0);
  b.set(GYRO_CONFIG, 0x18, 0);
  b.set(INT_PIN_CFG, 0x80, 0);
  b.set(SELF_TEST_X, 0x00, 0);
  // Proves that a sample was latched first; otherwise the reset would have no measurement to clear
  // and the later zero would mean nothing.
  EXPECT_NE(b.get16(ACCEL_ZOUT_H, sec(0.01)), 0);
  // The reset bit clears itself: 0x80 is written, and the register reads 0x40, the sleep state.
  b.set(PWR_MGMT_1, 0x80, sec(0.01));
  for (unsigned reg = 0; reg < kRegisterCount; ++reg)
    EXPECT_EQ(b.sensor.peek(static_cast<std::uint8_t>(reg)), fresh.peek(static_cast<std::uint8_t>(reg)))
        << register_name(static_cast<std::uint8_t>(reg));
  EXPECT_EQ(b.sensor.peek(PWR_MGMT_1), 0x40);
  EXPECT_EQ(b.get16(ACCEL_ZOUT_H, sec(1)), 0);  // asleep: nothing sampled since
}

TEST(Mpu6050Sampling, SleepFreezesTheSamples) {
  Board b(rolling(90));
  b.set(PWR_MGMT_1, 0x00, 0);  // awake, 8 kHz / (1 + 0)... CONFIG 0 gives 8 kHz
  // At 90 deg/s the board has turned 45 degrees by now, and it keeps turning during sleep, so a
  // sample taken while asleep would change Y.
  std::int16_t before_sleep = b.get16(ACCEL_YOUT_H, sec(0.5));
  b.set(PWR_MGMT_1, 0x40, sec(0.5));
  EXPECT_EQ(b.get16(ACCEL_YOUT_H, sec(0.7)), before_sleep);
  EXPECT_EQ(b.get16(ACCEL_YOUT_H, sec(0.9)), before_sleep);
  b.set(PWR_MGMT_1, 0x00, sec(0.9));
  // 0.9 s is 64,800,000 cycles, an exact multiple of 9,000, so the first tick after waking comes
  // exactly 9,000 cycles later.
  EXPECT_EQ(b.get16(ACCEL_YOUT_H, sec(0.9) + 8999), before_sleep);  // no tick yet since waking
  std::int16_t woken = b.get16(ACCEL_YOUT_H, sec(0.9) + 9000);
  EXPECT_NE(woken, before_sleep);
  EXPECT_EQ(woken, std::lround(b.world.truth(sec(0.9) + 9000).accel_g.y * 16384));
}

TEST(Mpu6050Sampling, FullScaleRangesScaleAndSaturate) {
  struct Case {
    // Counts are rate times 32768 over full scale. At +-250, 10 deg/s gives 10 * 131.072 = 1310.7,
    // rounded to 1311, while 300 deg/s would need 39,322 and is clamped to 32767.
    std::uint8_t gyro_config;
    std::int16_t gx, gy, gz;  // at 10, -10, 300 deg/s
  } gyro_cases[] = {
      {0x00, 1311, -1311, 32767},  // +-250: 300 deg/s saturates
      {0x08, 655, -655, 19661},
      {0x10, 328, -328, 9830},
      {0x18, 164, -164, 4915},
  };
  // The board lies still, so the sensor biases supply the whole reading, apart from the 1 g of
  // gravity on Z.
  Scenario spin;
  spin.sensor.gyro_bias_dps = {10, -10, 300};
  spin.sensor.accel_bias_g = {2.5, -2.5, 0};
  for (const auto& c : gyro_cases) {
    Board b(spin);
    b.set(PWR_MGMT_1, 0x00, 0);
    b.set(GYRO_CONFIG, c.gyro_config, 0);
    // 72,000 cycles, eight ticks at 8 kHz, so the new range has been applied to a sample.
    Cycles t = sec(0.001);
    EXPECT_EQ(b.get16(GYRO_XOUT_H, t), c.gx);
    EXPECT_EQ(b.get16(GYRO_YOUT_H, t), c.gy);
    EXPECT_EQ(b.get16(GYRO_ZOUT_H, t), c.gz);
  }
  struct ACase {
    std::uint8_t accel_config;
    // At +-2 g, 2.5 g would be 40,960 counts and clamps to 32767, whereas the negative side
    // reaches -32768. At +-4 g the same input fits: 2.5 * 8192 = 20,480.
    std::int16_t ax, ay, az;  // at 2.5, -2.5, 1 g
  } accel_cases[] = {
      {0x00, 32767, -32768, 16384},
      {0x08, 20480, -20480, 8192},
      {0x10, 10240, -10240, 4096},
      {0x18, 5120, -5120, 2048},
      {0x19, 5120, -5120, 2048},  // the high-pass bits do not touch the data registers
  };
  for (const auto& c : accel_cases) {
    Board b(spin);
    b.set(PWR_MGMT_1, 0x00, 0);
    b.set(ACCEL_CONFIG, c.accel_config, 0);
    Cycles t = sec(0.001);
    EXPECT_EQ(b.get16(ACCEL_XOUT_H, t), c.ax);
    EXPECT_EQ(b.get16(ACCEL_YOUT_H, t), c.ay);
    EXPECT_EQ(b.get16(ACCEL_ZOUT_H, t), c.az);
  }
}

TEST(Mpu6050Sampling, TemperatureFollowsTheScenario) {
  // Counts are (celsius - 36.53) * 340, rounded: 25 degrees gives -11.53 * 340 = -3920.2, hence
  // -3920.
  for (auto [celsius, counts] : std::vector<std::pair<double, int>>{{25, -3920}, {36.53, 0}, {85, 16480}}) {
    Scenario s;
    s.sensor.temperature_c = celsius;
    Board b(s);
    b.set(PWR_MGMT_1, 0x00, 0);
    EXPECT_EQ(b.get16(TEMP_OUT_H, sec(0.01)), counts) << celsius;
  }
}

TEST(Mpu6050Sampling, SampleClockFollowsDividerAndFilter) {
  struct Case {
    // The period is the base period times (1 + smplrt_div), with a base of 9,000 cycles for config
    // 0 or 7 and 72,000 otherwise. For {19, 4} that is 20 * 72,000 = 1,440,000.
    std::uint8_t smplrt_div, config;
    Cycles period;
  } cases[] = {
      {0, 0, 9'000},        // 8 kHz gyro output
      {0, 7, 9'000},        // 8 kHz
      {0, 1, 72'000},       // 1 kHz with the filter on
      {7, 0, 72'000},       // 8 kHz / 8
      {7, 6, 576'000},      // 125 Hz
      {19, 4, 1'440'000},   // 50 Hz
      {4, 2, 360'000},      // 200 Hz
      {255, 3, 18'432'000}, // 1000 / 256 Hz
  };
  for (const auto& c : cases) {
    // Packs both settings into one number for the failure message: divider 19 with config 4 shows
    // as 1904.
    SCOPED_TRACE(int(c.smplrt_div) * 100 + c.config);
    Board b(rolling(45));
    b.set(SMPLRT_DIV, c.smplrt_div, 0);
    b.set(CONFIG, c.config, 0);
    // Waking at cycle 1000, off the tick grid, separates a clock aligned to the gyro output from
    // one that starts at the write itself.
    b.set(PWR_MGMT_1, 0x00, 1000);
    EXPECT_EQ(b.sensor.sample_period(), c.period);
    // The divided clock starts on the gyro output clock's next tick after the write.
    Cycles epoch = (c.config == 0 || c.config == 7) ? 9'000 : 72'000;
    // Between ticks a read sees the last tick's value.
    auto expected_at_tick = [&](int k) {
      return static_cast<std::int16_t>(std::lround(b.world.truth(epoch + k * c.period).accel_g.y * 16384));
    };
    // One cycle before the first tick Y still holds its reset zero. Even in the fastest case the
    // first tick differs from it: 18,000 cycles at 45 deg/s is 0.011 degrees, about 3 counts.
    EXPECT_EQ(b.get16(ACCEL_YOUT_H, epoch + c.period - 1), 0);
    EXPECT_EQ(b.get16(ACCEL_YOUT_H, epoch + c.period), expected_at_tick(1));
    // Two and a half periods after the epoch falls midway between ticks 2 and 3, so the value must
    // be that of tick 2.
    EXPECT_EQ(b.get16(ACCEL_YOUT_H, epoch + 5 * c.period / 2), expected_at_tick(2));
    EXPECT_EQ(b.sensor.latest_sample().time, epoch + 2 * c.period);
  }
}

TEST(Mpu6050Sampling, RewritingTheSameRateKeepsThePhase) {
  Board b;
  b.set(PWR_MGMT_1, 0x00, 0);
  // Were the clock restarted here, it would align to 9,000 and first tick at 18,000, and the check
  // at 9,000 would fail.
  b.set(SMPLRT_DIV, 0, 4'500);  // unchanged value, mid-period
  b.sensor.advance_to(9'000);
  EXPECT_EQ(b.sensor.latest_sample().time, 9'000u);
  b.set(SMPLRT_DIV, 1, 10'000);  // new rate: the clock restarts on the next 8 kHz tick, 18'000
  // Divider 1 doubles the period to 18,000, so the first new tick is at 36,000. One cycle earlier
  // the latest sample must still be the old one, which also shows that the old rate's tick at
  // 18,000 was dropped.
  b.sensor.advance_to(18'000 + 18'000 - 1);
  EXPECT_EQ(b.sensor.latest_sample().time, 9'000u);
  b.sensor.advance_to(18'000 + 18'000);
  EXPECT_EQ(b.sensor.latest_sample().time, 36'000u);
}

TEST(Mpu6050Sampling, DataReadyFlagSetByTicksClearedByReading) {
  Board b;
  b.set(PWR_MGMT_1, 0x00, 0);
  EXPECT_EQ(b.sensor.read_register(INT_STATUS, 8'999) & INT_DATA_RDY, 0);
  EXPECT_EQ(b.sensor.read_register(INT_STATUS, 9'000) & INT_DATA_RDY, INT_DATA_RDY);
  // The read at 9,000 returned the flag and cleared it, and the next tick is not due until 18,000.
  EXPECT_EQ(b.sensor.read_register(INT_STATUS, 9'001) & INT_DATA_RDY, 0);
}

TEST(Mpu6050Sampling, BurstReadBelongsToOneSample) {
  Board b(rolling(3000));  // fast enough for every tick to differ
  ASSERT_EQ(b.write(PWR_MGMT_1, {0x00}), 0);
  b.master.set_delay(3'000);  // a slow master: the read spans many 8 kHz ticks
  b.clock.advance(50'000);
  Cycles begin = b.clock.now();
  auto burst = b.read(ACCEL_XOUT_H, 14);
  Cycles end = b.clock.now();
  // Guards the test itself: unless the read spans many ticks, an unchanged sample would prove
  // nothing about holding it.
  ASSERT_GT(end - begin, 10 * b.sensor.sample_period());
  // What was read is the sample latched as the transfer began...
  EXPECT_LE(b.sensor.latest_sample().time, begin + 30 * 3'000);
  // peek does not move the sensor on, so the registers still hold the sample that served the
  // burst.
  for (int i = 0; i < 14; ++i) EXPECT_EQ(burst[i], b.sensor.peek(static_cast<std::uint8_t>(ACCEL_XOUT_H + i))) << i;
  // ...and the registers move on once the bus is idle again.
  std::int16_t y = static_cast<std::int16_t>((burst[2] << 8) | burst[3]);
  EXPECT_NE(b.get16(ACCEL_YOUT_H, end), y);
}

TEST(Mpu6050Sampling, StandbyAxesAndDisabledTemperatureHoldTheirValues) {
  Scenario s = rolling(90);
  // Gives Z a steady 5 deg/s: 655 counts at +-250 but only 82 at +-2000, so the value tells which
  // range was in force when it was latched.
  s.sensor.gyro_bias_dps = {0, 0, 5};
  Board b(s);
  b.set(PWR_MGMT_1, 0x00, 0);
  std::int16_t ay = b.get16(ACCEL_YOUT_H, sec(0.1));
  std::int16_t az = b.get16(ACCEL_ZOUT_H, sec(0.1));
  b.set(PWR_MGMT_2, PWR2_STBY_YA, sec(0.1));
  // The range changes and Z enters standby at the same instant as the last sample, so no tick
  // rescales Z in between. X stays active and takes the new scale.
  b.set(GYRO_CONFIG, 0x18, sec(0.1));
  b.set(PWR_MGMT_2, PWR2_STBY_YA | PWR2_STBY_ZG, sec(0.1));
  EXPECT_EQ(b.get16(ACCEL_YOUT_H, sec(0.3)), ay);
  EXPECT_NE(b.get16(ACCEL_ZOUT_H, sec(0.3)), az);
  EXPECT_EQ(b.get16(GYRO_ZOUT_H, sec(0.3)), 655);  // still scaled for +-250: standby since
  EXPECT_EQ(b.get16(GYRO_XOUT_H, sec(0.3)), std::lround(90 * 16.384));

  Scenario warm;
  // Ten degrees above the zero point would read 3400 counts if the temperature sensor were
  // sampled, so a zero shows it is off.
  warm.sensor.temperature_c = 36.53 + 10;
  Board t(warm);
  t.set(PWR_MGMT_1, PWR1_TEMP_DIS, 0);
  EXPECT_EQ(t.get16(TEMP_OUT_H, sec(0.1)), 0);
  EXPECT_EQ(t.get16(ACCEL_ZOUT_H, sec(0.1)), 16384);
}

TEST(Mpu6050Sampling, ClockSelection) {
  struct Case {
    std::uint8_t pwr1;
    bool samples;
    const char* report;
  } cases[] = {
      {0x00, true, nullptr},    // internal oscillator
      {0x01, true, nullptr},    // PLL on the X gyro
      {0x03, true, nullptr},    // PLL on the Z gyro
      {0x04, false, "external clock"},
      {0x06, false, "reserved clock"},
      {0x07, false, nullptr},   // clock stopped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.pwr1));
    Board b;
    b.set(PWR_MGMT_1, c.pwr1, 0);
    // A flat board reads 16384 on Z after any sample and 0 before the first, so non-zero means
    // that the chosen clock runs.
    EXPECT_EQ(b.get16(ACCEL_ZOUT_H, sec(0.01)) != 0, c.samples);
    if (c.report)
      EXPECT_TRUE(b.reporter.contains("MPU6050", c.report));
    else
      EXPECT_TRUE(b.reporter.reports().empty());
  }
}

TEST(Mpu6050Sampling, CycleModeSamplesAtTheWakeUpRate) {
  Board b;
  b.set(PWR_MGMT_2, 0x40 | PWR2_STBY_XG | PWR2_STBY_YG | PWR2_STBY_ZG, 0);  // 5 Hz, gyros off
  b.set(PWR_MGMT_1, PWR1_CYCLE, 0);
  // The wake-up rate replaces the divided clock: 72,000,000 / 5 = 14,400,000 cycles, where the
  // reset divider would have given 9,000.
  EXPECT_EQ(b.sensor.sample_period(), kCoreHz / 5);
  EXPECT_EQ(b.get16(ACCEL_ZOUT_H, sec(0.19)), 0);
  EXPECT_EQ(b.get16(ACCEL_ZOUT_H, sec(0.2)), 16384);
  EXPECT_EQ(b.get16(GYRO_XOUT_H, sec(0.2)), 0);
}

TEST(Mpu6050Sampling, SelfTestResponsePassesTheFactoryTrimCheck) {
  Board b;
  b.set(PWR_MGMT_1, 0x00, 0);
  b.set(GYRO_CONFIG, 0x00, 0);
  b.set(ACCEL_CONFIG, 0x18, 0);
  // Readings without self-test, subtracted later so that gravity and bias cancel and only the
  // self-test response remains.
  std::int16_t g0[3], a0[3];
  for (int i = 0; i < 3; ++i) {
    g0[i] = b.get16(static_cast<std::uint8_t>(GYRO_XOUT_H + 2 * i), sec(0.01));
    a0[i] = b.get16(static_cast<std::uint8_t>(ACCEL_XOUT_H + 2 * i), sec(0.01));
  }
  // 0xE0 turns on self-test for all three axes and leaves the range at +-250. 0xF8 does the same
  // for the accelerometer with its +-16 g bits kept, so both readings of a pair share one scale.
  b.set(GYRO_CONFIG, 0xE0, sec(0.01));
  b.set(ACCEL_CONFIG, 0xF8, sec(0.01));
  std::uint8_t t[4] = {b.sensor.peek(SELF_TEST_X), b.sensor.peek(SELF_TEST_Y), b.sensor.peek(SELF_TEST_Z),
                       b.sensor.peek(SELF_TEST_A)};
  // Each accelerometer code has five bits: the top three of the axis's own register, moved to bits
  // 4 to 2, and two from SELF_TEST_A. For example, 0xA0 with the pair 3 gives 20 + 3 = 23.
  unsigned accel_code[3] = {((t[0] & 0xE0u) >> 3) | ((t[3] >> 4) & 3u), ((t[1] & 0xE0u) >> 3) | ((t[3] >> 2) & 3u),
                            ((t[2] & 0xE0u) >> 3) | (t[3] & 3u)};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    double gyro_dps = std::abs(b.get16(static_cast<std::uint8_t>(GYRO_XOUT_H + 2 * i), sec(0.02)) - g0[i]) / 131.072;
    // The gyro code is the low five bits. A code of 1 means a 25 deg/s response, and each step up
    // raises it by 4.6 percent.
    double want_dps = 25.0 * std::pow(1.046, (t[i] & 0x1F) - 1.0);
    // Compares the relative deviation with the trim value, which must stay within 14 percent
    // either way.
    EXPECT_LT(std::abs(gyro_dps / want_dps - 1.0), 0.14);
    double accel_g = std::abs(b.get16(static_cast<std::uint8_t>(ACCEL_XOUT_H + 2 * i), sec(0.02)) - a0[i]) / 2048.0;
    double want_g = 0.34 * std::pow(1.034, accel_code[i] - 1.0);
    EXPECT_LT(std::abs(accel_g / want_g - 1.0), 0.14);
  }
}

// What a later layer (FIFO, DMP) relies on: every tick while it asks for
// them, reset notice, and ownership of the writes it models.
class CountingLayer : public Mpu6050Layer {
 public:
  void on_device_reset(Cycles now) override { resets.push_back(now); }
  // Returning true claims the write, so the sensor does not report FIFO_EN as unmodelled; other
  // registers are left to the sensor.
  bool on_register_write(std::uint8_t reg, std::uint8_t value, Cycles) override {
    if (reg == FIFO_EN) fifo_en = value;
    return reg == FIFO_EN;
  }
  // Sampling for this layer is tied to the last FIFO_EN value, so writing zero would end the
  // request.
  bool wants_every_sample() const override { return fifo_en != 0; }
  void on_sample(const Mpu6050Sample& s) override { samples.push_back(s); }
  std::uint8_t fifo_en = 0;
  std::vector<Cycles> resets;
  std::vector<Mpu6050Sample> samples;
};

TEST(Mpu6050Layers, LayerSeesEveryTickResetsAndOwnsItsRegisters) {
  Board b(rolling(90));
  CountingLayer layer;
  b.sensor.add_layer(layer);
  b.set(PWR_MGMT_1, 0x00, 0);
  b.set(SMPLRT_DIV, 7, 0);  // 1 kHz
  b.sensor.advance_to(sec(0.010));
  EXPECT_TRUE(layer.samples.empty());  // not asked for yet
  b.set(FIFO_EN, 0x78, sec(0.010));
  EXPECT_FALSE(b.reporter.contains("MPU6050", "FIFO_EN"));  // the layer models it
  b.sensor.advance_to(sec(0.020));
  // The tick at 10 ms had passed before the request, so the layer gets those from 11 ms to 20 ms,
  // both included: ten.
  ASSERT_EQ(layer.samples.size(), 10u);
  for (std::size_t i = 0; i < layer.samples.size(); ++i) {
    EXPECT_EQ(layer.samples[i].time, sec(0.011) + i * 72'000);
    EXPECT_EQ(layer.samples[i].accel[1],
              std::lround(b.world.truth(layer.samples[i].time).accel_g.y * 16384));
  }
  EXPECT_EQ(b.sensor.latest_sample().time, layer.samples.back().time);
  b.set(PWR_MGMT_1, 0x80, sec(0.5));
  // Exactly one notice, stamped with the time of the write that caused it.
  EXPECT_EQ(layer.resets, std::vector<Cycles>{sec(0.5)});
}

TEST(Mpu6050Reports, UnmodelledAndForbiddenAccessesAreReported) {
  Board b;
  b.set(WHO_AM_I, 0x00, 0);
  EXPECT_EQ(b.sensor.peek(WHO_AM_I), 0x68);
  EXPECT_TRUE(b.reporter.contains("MPU6050", "read-only register WHO_AM_I"));
  b.set(FIFO_EN, 0x79, 0);
  EXPECT_TRUE(b.reporter.contains("MPU6050", "FIFO_EN (0x23) written with 0x79: routing auxiliary-bus slave data"));
  // Nothing has been loaded into the motion processor's memory, so enabling it must report the
  // missing program.
  b.set(USER_CTRL, USER_DMP_EN | USER_FIFO_EN, 0);
  EXPECT_TRUE(b.reporter.contains("MPU6050 DMP", "does not hold the motion program (first difference at 0x0002)"));
  b.sensor.read_register(0x12, 0);
  EXPECT_TRUE(b.reporter.contains("MPU6050", "read of register 0x12"));
  b.set(I2C_SLV0_ADDR + 2, 0x80, 0);
  EXPECT_TRUE(b.reporter.contains("MPU6050", "auxiliary I2C master"));

  // Plain configuration the firmware writes raises nothing.
  Board quiet;
  // The entries run in order, starting with a device reset and then the wake-up. They all go to
  // one sensor, so a single report from any of them fails the check.
  for (auto [reg, v] : std::vector<std::pair<std::uint8_t, std::uint8_t>>{
           {PWR_MGMT_1, 0x80}, {PWR_MGMT_1, 0x00}, {SMPLRT_DIV, 19}, {CONFIG, 4}, {GYRO_CONFIG, 0x18},
           {ACCEL_CONFIG, 0x01}, {INT_ENABLE, 0}, {USER_CTRL, 0x20}, {INT_PIN_CFG, 0x80}, {I2C_MST_CTRL, 0},
           {USER_CTRL, 0x0C}, {BANK_SEL, 0x01}, {PWR_MGMT_2, 0x3F}})
    quiet.set(reg, v, 0);
  // The message after << is evaluated only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(quiet.reporter.reports().empty()) << quiet.reporter.reports().front().message;
  // The last write to this register was 0x0C, which also replaced the earlier 0x20, so nothing
  // remains once both strobes have cleared.
  EXPECT_EQ(quiet.sensor.peek(USER_CTRL), 0x00);  // reset strobes read back as 0
}

}  // namespace
}  // namespace kestrel::sim
