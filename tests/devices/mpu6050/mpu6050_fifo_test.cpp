// The MPU6050's FIFO, DMP memory, part variants and self-test, through the
// register API and the bus.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/support/bitbang_master.h"
#include "dmp_host.h"
#include "sim/devices/mpu6050/mpu6050.h"
#include "sim/world/motion_world.h"

namespace kestrel::sim {
namespace {

using namespace mpu6050;
using test::DmpHost;

Cycles ms(double v) { return static_cast<Cycles>(std::llround(v * kCoreHz / 1000.0)); }

struct Rig {
  Clock clock;
  Reporter reporter{clock};
  MotionWorld world;
  Mpu6050 sensor{world, reporter};
  DmpHost host{sensor};

  explicit Rig(const Scenario& s = {}) : world(s) {}
};

Scenario turning_about_x(double dps) {
  Scenario s;
  MotionEntry e;
  e.kind = MotionEntry::Kind::Rates;
  e.rates_dps = {dps, 0, 0};
  e.until = ms(100'000);
  s.motion.push_back(e);
  return s;
}

// Awake at 1 kHz, FIFO enabled and routing `fifo_en` from t = 0.
void route(Rig& r, std::uint8_t fifo_en) {
  r.host.set(PWR_MGMT_1, 0x01);
  r.host.set(CONFIG, 0x01);
  r.host.set(SMPLRT_DIV, 0);
  r.host.set(USER_CTRL, USER_FIFO_EN);
  r.host.set(FIFO_EN, fifo_en);
}

TEST(Mpu6050Fifo, RoutedSensorsQueueInRegisterOrderAtTheSampleRate) {
  Rig r(turning_about_x(90));
  route(r, 0xF8);  // temperature, gyro X/Y/Z, accelerometer: 14 bytes a sample
  EXPECT_EQ(r.host.count(ms(9.5)), 9u * 14);
  // The first record is the first sample: accelerometer, temperature, gyro.
  std::vector<std::uint8_t> rec = r.host.pop(14);
  MotionWorld& w = r.world;
  SensorReading t = w.truth(ms(1));
  auto word = [&](int i) { return static_cast<std::int16_t>((rec[i] << 8) | rec[i + 1]); };
  EXPECT_EQ(word(0), std::lround(t.accel_g.x * 16384));
  EXPECT_EQ(word(2), std::lround(t.accel_g.y * 16384));
  EXPECT_EQ(word(4), std::lround(t.accel_g.z * 16384));
  EXPECT_EQ(word(6), std::lround((25 - 36.53) * 340));
  EXPECT_EQ(word(8), std::lround(90 * 131.072));
  EXPECT_EQ(word(10), 0);
  EXPECT_EQ(word(12), 0);
  EXPECT_EQ(r.host.count(ms(9.5)), 8u * 14);  // reading took it out

  // Gyro Z alone, then nothing routed: the queue stops growing.
  r.host.set(FIFO_EN, 0x10);
  EXPECT_EQ(r.host.count(ms(12.5)), 8u * 14 + 3 * 2);
  r.host.set(FIFO_EN, 0x00);
  EXPECT_EQ(r.host.count(ms(20)), 8u * 14 + 3 * 2);
  // USER_CTRL.FIFO_EN off stops it too, and FIFO_RESET empties it.
  r.host.set(FIFO_EN, 0x78);
  r.host.set(USER_CTRL, 0x00);
  EXPECT_EQ(r.host.count(ms(30)), 8u * 14 + 3 * 2);
  r.host.set(USER_CTRL, USER_FIFO_RESET);
  EXPECT_EQ(r.host.count(ms(30)), 0u);
  EXPECT_EQ(r.sensor.peek(USER_CTRL), 0x00);
}

TEST(Mpu6050Fifo, OverflowKeepsTheNewestBytesAndRaisesTheFlag) {
  Rig r;
  route(r, 0x78);  // 12 bytes a sample
  EXPECT_EQ(r.host.count(ms(85.5)), 85u * 12);
  EXPECT_EQ(r.sensor.peek(INT_STATUS) & INT_FIFO_OFLOW, 0);
  EXPECT_EQ(r.sensor.fifo_overflows(), 0u);
  EXPECT_EQ(r.host.count(ms(90.5)), 1024u);
  EXPECT_GT(r.sensor.fifo_overflows(), 0u);
  EXPECT_TRUE(r.reporter.contains("MPU6050", "FIFO overflow"));
  EXPECT_EQ(r.host.get(INT_STATUS) & INT_FIFO_OFLOW, INT_FIFO_OFLOW);
  EXPECT_EQ(r.host.get(INT_STATUS) & INT_FIFO_OFLOW, 0);  // cleared by the read
  // 90 records = 1080 bytes went in: the oldest 56 are gone, so the queue
  // starts 8 bytes into a record (at the first gyro word, 0 on a still board)
  // and ends with the newest sample's gyro Z.
  const Mpu6050Fifo& f = r.sensor.fifo();
  EXPECT_EQ(f.peek(0), 0x00);
  EXPECT_EQ(f.peek(1024 - 8), 0x40);  // accelerometer Z high byte (16384) of the last record
  EXPECT_EQ(f.peek(1024 - 7), 0x00);
}

TEST(Mpu6050Fifo, EmptyFifoRepeatsTheLastByteReadAndSaysSo) {
  Rig r;
  route(r, 0x08);
  r.host.count(ms(1.5));
  EXPECT_EQ(r.host.pop(6), (std::vector<std::uint8_t>{0, 0, 0, 0, 0x40, 0x00}));
  EXPECT_FALSE(r.reporter.contains("MPU6050", "FIFO empty"));
  EXPECT_EQ(r.host.pop(2), (std::vector<std::uint8_t>{0x00, 0x00}));
  EXPECT_TRUE(r.reporter.contains("MPU6050", "with the FIFO empty"));
  EXPECT_EQ(r.host.count(ms(1.5)), 0u);
}

TEST(Mpu6050Fifo, CorruptionFlipsTheChosenByteOfRecordsInItsWindow) {
  Rig r;
  r.sensor.corrupt_fifo({ms(2), ms(3), 4, 0x81});
  route(r, 0x08);
  r.host.count(ms(3.5));
  std::vector<std::uint8_t> all = r.host.pop(18);
  EXPECT_EQ(all[4], 0x40);       // sample at 1 ms
  EXPECT_EQ(all[6 + 4], 0xC1);   // at 2 ms: corrupted
  EXPECT_EQ(all[12 + 4], 0x40);  // at 3 ms: the window has closed
}

TEST(Mpu6050Fifo, DeadWritePathKeepsTheFifoAsItIs) {
  Rig r;
  route(r, 0x78);
  EXPECT_EQ(r.host.count(ms(2.5)), 24u);
  r.sensor.drop_fifo_writes(true);
  EXPECT_EQ(r.host.count(ms(10.5)), 24u);
  r.sensor.drop_fifo_writes(false);
  EXPECT_EQ(r.host.count(ms(11.5)), 36u);
}

TEST(Mpu6050Fifo, HostWritesQueueAndResetClearsEverything) {
  Rig r;
  r.host.set(PWR_MGMT_1, 0x00);
  for (std::uint8_t b : {0x11, 0x22}) r.host.set(FIFO_R_W, b);
  EXPECT_EQ(r.host.count(0), 2u);
  EXPECT_EQ(r.host.pop(2), (std::vector<std::uint8_t>{0x11, 0x22}));
  r.host.set(FIFO_R_W, 0x33);
  r.host.set(PWR_MGMT_1, 0x80);
  EXPECT_EQ(r.host.count(0), 0u);
}

TEST(DmpMemory, BankedAccessAdvancesAndWrapsInsideTheBank) {
  Clock clock;
  Reporter reporter{clock};
  MotionWorld world;
  Mpu6050 sensor{world, reporter};
  TwoWireBus bus{reporter};
  test::BitBangMaster master{bus, clock};
  bus.attach(sensor);
  master.config(true);
  ASSERT_EQ(master.write(0x68, PWR_MGMT_1, {0x00}), 0);
  // BANK_SEL and MEM_START_ADDR in one transfer, as the driver writes them.
  ASSERT_EQ(master.write(0x68, BANK_SEL, {0x01, 0xFE}), 0);
  ASSERT_EQ(master.write(0x68, MEM_R_W, {0xA1, 0xA2, 0xA3, 0xA4}), 0);
  EXPECT_EQ(sensor.peek(MEM_START_ADDR), 0x02);
  EXPECT_EQ(sensor.peek(BANK_SEL), 0x01);  // never carried into
  const DmpMemory& m = sensor.dmp_memory();
  EXPECT_EQ(m.read(0x01FE), 0xA1);
  EXPECT_EQ(m.read(0x01FF), 0xA2);
  EXPECT_EQ(m.read(0x0100), 0xA3);
  EXPECT_EQ(m.read(0x0101), 0xA4);
  EXPECT_EQ(m.read(0x0200), 0x00);
  std::vector<std::uint8_t> back;
  ASSERT_EQ(master.write(0x68, BANK_SEL, {0x01, 0xFE}), 0);
  ASSERT_EQ(master.read(0x68, MEM_R_W, 4, back), 0);
  EXPECT_EQ(back, (std::vector<std::uint8_t>{0xA1, 0xA2, 0xA3, 0xA4}));

  // A cell that reads back wrong through the port only.
  sensor.dmp_memory().corrupt_host_reads(0x01FF, 0x01);
  ASSERT_EQ(master.write(0x68, BANK_SEL, {0x01, 0xFF}), 0);
  ASSERT_EQ(master.read(0x68, MEM_R_W, 1, back), 0);
  EXPECT_EQ(back, std::vector<std::uint8_t>{0xA3});
  EXPECT_EQ(m.read(0x01FF), 0xA2);

  // Beyond the modelled banks: reported, reads 0, writes nothing.
  ASSERT_EQ(master.write(0x68, BANK_SEL, {0x10, 0x00, 0x55}), 0);
  EXPECT_TRUE(reporter.contains("MPU6050", "MEM_R_W written in bank 0x10"));

  // A device reset loses the memory.
  ASSERT_EQ(master.write(0x68, PWR_MGMT_1, {0x80}), 0);
  EXPECT_EQ(m.read(0x01FE), 0x00);
}

TEST(Mpu6050Part, RevisionBitsAndHalfSensitivity) {
  auto revision = [](const Mpu6050& s) {
    return ((s.peek(0x0B) & 1) << 2) | ((s.peek(0x09) & 1) << 1) | (s.peek(0x07) & 1);
  };
  Rig full;
  EXPECT_EQ(revision(full.sensor), 2);
  Rig half;
  half.sensor.set_factory_trim(Mpu6050FactoryTrim::half_sensitivity_part());
  EXPECT_EQ(revision(half.sensor), 1);
  half.host.set(PWR_MGMT_1, 0x80);  // factory values survive a reset
  EXPECT_EQ(revision(half.sensor), 1);
  for (Rig* r : {&full, &half}) {
    r->host.set(PWR_MGMT_1, 0x00);
    r->host.set(ACCEL_CONFIG, 0x00);
    r->host.now = ms(10);
    std::int16_t z = static_cast<std::int16_t>((r->host.get(ACCEL_ZOUT_H) << 8) | r->host.get(ACCEL_ZOUT_L));
    EXPECT_EQ(z, r == &half ? 8192 : 16384);
  }
}

// The bias capture and self-test evaluation the board's motion driver makes:
// 50 ms of gyro and accelerometer records through the FIFO at 1 kHz, +-250
// dps and +-16 g, normal and with the self-test actuation; then each axis'
// response against its factory trim.
struct SelfTestResult {
  int mask = 0;
  std::int64_t gyro_bias[3], accel_bias[3];  // q16 dps and g
};

void capture(DmpHost& h, bool hw_test, std::int64_t gyro[3], std::int64_t accel[3]) {
  h.set(PWR_MGMT_1, 0x01);
  h.set(PWR_MGMT_2, 0x00);
  h.now += ms(200);
  for (std::uint8_t reg : {INT_ENABLE, FIFO_EN, PWR_MGMT_1, I2C_MST_CTRL, USER_CTRL}) h.set(reg, 0);
  h.set(USER_CTRL, 0x0C);
  h.now += ms(15);
  h.set(CONFIG, 0x01);
  h.set(SMPLRT_DIV, 0x00);
  h.set(GYRO_CONFIG, hw_test ? 0xE0 : 0x00);
  h.set(ACCEL_CONFIG, hw_test ? 0xF8 : 0x18);
  if (hw_test) h.now += ms(200);
  h.set(USER_CTRL, 0x40);
  h.set(FIFO_EN, 0x78);
  h.now += ms(50);
  h.set(FIFO_EN, 0x00);
  unsigned n = h.count(h.now) / 12;
  std::int64_t sum[6] = {};
  for (unsigned p = 0; p < n; ++p) {
    std::vector<std::uint8_t> rec = h.pop(12);
    for (int i = 0; i < 6; ++i) sum[i] += static_cast<std::int16_t>((rec[2 * i] << 8) | rec[2 * i + 1]);
  }
  for (int i = 0; i < 3; ++i) {
    gyro[i] = sum[3 + i] * 65536 / 131 / n;
    accel[i] = sum[i] * 65536 / 2048 / n;
  }
  accel[2] += accel[2] > 0 ? -65536 : 65536;
}

SelfTestResult run_self_test(Rig& r) {
  SelfTestResult out;
  std::int64_t gst[3], ast[3];
  capture(r.host, false, out.gyro_bias, out.accel_bias);
  capture(r.host, true, gst, ast);
  std::uint8_t t[4];
  for (int i = 0; i < 4; ++i) t[i] = r.sensor.peek(static_cast<std::uint8_t>(SELF_TEST_X + i));
  bool gyro_ok = true, accel_ok = true;
  for (int j = 0; j < 3; ++j) {
    float g_resp = std::fabs(static_cast<float>(out.gyro_bias[j] - gst[j])) / 65536.0f;
    unsigned gc = t[j] & 0x1F;
    if (gc) {
      float want = 25.0f;
      for (unsigned k = 1; k < gc; ++k) want *= 1.046f;
      gyro_ok = gyro_ok && std::fabs(g_resp / want - 1.0f) <= 0.14f;
    } else {
      gyro_ok = gyro_ok && g_resp >= 10.0f && g_resp <= 105.0f;
    }
    float a_resp = std::fabs(static_cast<float>(out.accel_bias[j] - ast[j])) / 65536.0f;
    unsigned ac = ((t[j] & 0xE0u) >> 3) | ((t[3] >> (4 - 2 * j)) & 3u);
    if (ac) {
      float want = 0.34f;
      for (unsigned k = 1; k < ac; ++k) want *= 1.034f;
      accel_ok = accel_ok && std::fabs(a_resp / want - 1.0f) <= 0.14f;
    } else {
      accel_ok = accel_ok && a_resp >= 0.3f && a_resp <= 0.95f;
    }
  }
  out.mask = (gyro_ok ? 1 : 0) | (accel_ok ? 2 : 0);
  return out;
}

TEST(Mpu6050SelfTest, FifoCaptureGivesTheScenarioBiasAndTheRightMask) {
  struct Case {
    bool gyro_fails, accel_fails;
    int mask;
  } cases[] = {
      {false, false, 0x3},
      {true, false, 0x2},
      {false, true, 0x1},
      {true, true, 0x0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    Rig r(parse_scenario("sensor: { gyro_bias_dps: [0.5, -1.25, 2.0], accel_bias_g: [0.02, -0.01, 0.03] }"));
    r.sensor.fail_self_test(c.gyro_fails, c.accel_fails);
    SelfTestResult res = run_self_test(r);
    EXPECT_EQ(res.mask, c.mask);
    const double g[3] = {0.5, -1.25, 2.0}, a[3] = {0.02, -0.01, 0.03};
    for (int i = 0; i < 3; ++i) {
      // Within the rounding of single counts: 1/131 dps, 1/2048 g.
      EXPECT_NEAR(res.gyro_bias[i] / 65536.0, g[i], 1.0 / 131);
      EXPECT_NEAR(res.accel_bias[i] / 65536.0, a[i], 1.0 / 2048);
    }
  }
}

TEST(Mpu6050SelfTest, UntrimmedAxesUseTheNominalResponse) {
  Mpu6050FactoryTrim trim;
  trim.self_test = {0x00, 0x00, 0x00, 0x00};
  for (bool fail : {false, true}) {
    Rig r;
    r.sensor.fail_self_test(fail, fail);
    r.sensor.set_factory_trim(trim);
    EXPECT_EQ(run_self_test(r).mask, fail ? 0x0 : 0x3);
  }
}

}  // namespace
}  // namespace kestrel::sim
