// The DMP model: start conditions, packet rate, contents steered by the keys,
// fusion against the motion world, biases, gestures, reset and overflow.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dmp_host.h"
#include "sim/devices/mpu6050/mpu6050.h"
#include "sim/world/motion_world.h"

namespace kestrel::sim {
namespace {

using namespace mpu6050;
using test::decode_packet;
using test::DmpHost;
using test::Packet;

Cycles ms(double v) { return static_cast<Cycles>(std::llround(v * kCoreHz / 1000.0)); }

// The board's sensor sits turned half a turn about Z, as on the real board:
// body X = -chip X, body Y = -chip Y, which orientation 172 undoes.
constexpr const char* kBoardMounting = "  mounting: { yaw: 180 }\n";

struct Rig {
  Clock clock;
  Reporter reporter{clock};
  MotionWorld world;
  Mpu6050 sensor{world, reporter};
  DmpHost host{sensor};
  explicit Rig(const std::string& yaml = "") : world(parse_scenario(yaml)) {}

  // Drains whole packets of `len` bytes every 5 ms up to `until`.
  std::vector<std::vector<std::uint8_t>> drain(Cycles until, std::size_t len = 32) {
    std::vector<std::vector<std::uint8_t>> out;
    for (Cycles t = host.now; t <= until; t += ms(5)) {
      unsigned n = host.count(t);
      for (; n >= len; n -= static_cast<unsigned>(len)) out.push_back(host.pop(len));
    }
    host.now = until;
    return out;
  }
  Packet last_packet(Cycles until) {
    auto all = drain(until);
    EXPECT_FALSE(all.empty());
    return all.empty() ? Packet{} : decode_packet(all.back());
  }
};

// Angles of a q30 packet quaternion, degrees, as the board's firmware
// computes them (in double precision, with the true radian factor).
struct Angles {
  double pitch, roll, yaw;
};
Angles angles(const Packet& p) {
  double q0 = p.quat[0] / 1073741824.0, q1 = p.quat[1] / 1073741824.0, q2 = p.quat[2] / 1073741824.0,
         q3 = p.quat[3] / 1073741824.0;
  double r2d = 180.0 / world::kPi;
  return {std::asin(-2 * q1 * q3 + 2 * q0 * q2) * r2d, std::atan2(2 * q2 * q3 + 2 * q0 * q1, -2 * q1 * q1 - 2 * q2 * q2 + 1) * r2d,
          std::atan2(2 * (q1 * q2 + q0 * q3), q0 * q0 + q1 * q1 - q2 * q2 - q3 * q3) * r2d};
}

TEST(DmpStart, RunsOnlyOnTheRecognisedProgramAtItsStartAddress) {
  struct Case {
    const char* name;
    int changed_byte;  // -1: none
    std::uint16_t start;
    bool upload;
    const char* report;
  } cases[] = {
      {"good upload", -1, 0x0400, true, nullptr},
      {"first fingerprint", 7, 0x0400, true, "first difference at 0x0007"},
      {"program start fingerprint", 0x0405, 0x0400, true, "first difference at 0x0405"},
      {"last fingerprint", 3061, 0x0400, true, "first difference at 0x0BF5"},
      {"start address", -1, 0x0500, true, "program start (DMP_CFG_1/2) at 0x0500"},
      {"nothing uploaded", -1, 0x0400, false, "first difference at 0x0002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.host.wake();
    auto img = test::stand_in_program();
    if (c.changed_byte >= 0) img[c.changed_byte] ^= 0x01;
    if (c.upload) r.host.upload(img, c.start);
    r.host.configure_startup();
    r.host.start_dmp();
    unsigned n = r.host.count(ms(100.5));
    if (!c.report) {
      EXPECT_TRUE(r.sensor.dmp().running());
      EXPECT_EQ(n, 10u * 32);
      EXPECT_EQ(r.host.get(INT_STATUS) & INT_DMP, INT_DMP);
    } else {
      EXPECT_FALSE(r.sensor.dmp().running());
      EXPECT_EQ(n, 0u);
      EXPECT_TRUE(r.reporter.contains("MPU6050 DMP", c.report));
    }
  }
}

TEST(DmpStart, PacketRateFollowsTheDividerKey) {
  for (auto [divider, packets] : std::vector<std::pair<int, unsigned>>{{0, 20}, {1, 10}, {4, 4}, {19, 1}}) {
    SCOPED_TRACE(divider);
    Rig r;
    r.host.bring_up(static_cast<std::uint16_t>(divider));
    EXPECT_EQ(r.host.count(ms(100.5)), packets * 32);
  }
}

TEST(DmpStart, ResetRestartsTheScheduleAndAnUndrainedFifoOverflows) {
  Rig r;
  r.host.bring_up();
  EXPECT_EQ(r.host.count(ms(100.5)), 10u * 32);
  r.host.start_dmp();  // the driver's FIFO reset: DMP off, both resets, on again
  EXPECT_EQ(r.host.count(ms(109)), 0u);
  EXPECT_EQ(r.host.count(ms(111)), 32u);
  // Nobody drains: 32 packets fill the FIFO, the next one overflows it.
  EXPECT_EQ(r.host.count(ms(420)), 1024u);
  EXPECT_EQ(r.sensor.peek(INT_STATUS) & INT_FIFO_OFLOW, 0);
  EXPECT_EQ(r.host.count(ms(431)), 1024u);
  EXPECT_EQ(r.host.get(INT_STATUS) & INT_FIFO_OFLOW, INT_FIFO_OFLOW);
  // Disabled, it queues nothing more.
  r.host.set(USER_CTRL, USER_FIFO_RESET | USER_FIFO_EN);
  EXPECT_EQ(r.host.count(ms(600)), 0u);
}

TEST(DmpStart, WithTheFifoDisabledPacketsOnlyRaiseTheInterrupt) {
  Rig r;
  r.host.bring_up();
  r.host.set(USER_CTRL, USER_DMP_EN);  // DMP on, FIFO off
  r.host.count(ms(20));
  r.host.get(INT_STATUS);
  EXPECT_EQ(r.host.count(ms(40.5)), 0u);
  EXPECT_EQ(r.host.get(INT_STATUS) & INT_DMP, INT_DMP);
  EXPECT_TRUE(r.sensor.dmp().running());
}

TEST(DmpPackets, LengthAndLayoutFollowTheFeatureKeys) {
  using namespace dmp;
  struct Case {
    const char* name;
    bool quat, accel, gyro, gesture;
    std::size_t length;
  } cases[] = {
      {"all", true, true, true, true, 32},
      {"quaternion", true, false, false, false, 16},
      {"samples", false, true, true, false, 12},
      {"gesture", false, false, false, true, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(std::string("sensor:\n") + kBoardMounting);
    r.host.wake();
    r.host.upload(test::stand_in_program());
    r.host.configure_startup();
    r.host.write_mem(CFG_8, c.quat ? std::vector<std::uint8_t>{0x20, 0x28, 0x30, 0x38}
                                   : std::vector<std::uint8_t>{0xA3, 0xA3, 0xA3, 0xA3});
    r.host.write_mem(CFG_15, {0xA3, c.accel ? kFifoAccel[0] : kFifoNone, c.accel ? kFifoAccel[1] : kFifoNone,
                              c.accel ? kFifoAccel[2] : kFifoNone, c.gyro ? kFifoGyro[0] : kFifoNone,
                              c.gyro ? kFifoGyro[1] : kFifoNone, c.gyro ? kFifoGyro[2] : kFifoNone, 0xA3, 0xA3, 0xA3});
    r.host.write_mem(CFG_27, {c.gesture ? kGestureOn : kGestureOff});
    r.host.start_dmp();
    EXPECT_EQ(r.host.count(ms(100.5)), 10 * c.length);
    std::vector<std::uint8_t> p = r.host.pop(c.length);
    std::size_t at = 0;
    if (c.quat) {
      EXPECT_NEAR(test::be32(&p[0]), 1 << 30, 2000);  // level: w = 1
      at += 16;
    }
    if (c.accel) {
      EXPECT_EQ(test::be16(&p[at + 4]), 16384);  // body Z up
      at += 6;
    }
    if (c.gyro) at += 6;
    EXPECT_EQ(at + (c.gesture ? 4 : 0), c.length);
  }
}

// Held still from the start: the quaternion takes the board's tilt from
// gravity, and its heading is wherever the board points (yaw 0).
TEST(DmpPackets, QuaternionStartsAtTheTrueTiltWithYawZero) {
  struct Case {
    const char* pose;
    double pitch, roll, yaw;  // the true attitude
  } cases[] = {
      {"{ at: 0s, roll: 30 }", 0, 30, 0},
      {"{ at: 0s, pitch: 30 }", 30, 0, 0},
      {"{ at: 0s, yaw: 30 }", 0, 0, 30},
      {"{ at: 0s, roll: -10, pitch: 20, yaw: 30 }", 20, -10, 30},
      {"{ at: 0s, roll: 150, pitch: -60, yaw: -120 }", -60, 150, -120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pose);
    Rig r(std::string("sensor:\n") + kBoardMounting + "motion: [" + c.pose + "]\n");
    r.host.bring_up();
    Packet p = r.last_packet(ms(1000));
    world::Quat truth = r.world.board_orientation(ms(1000));
    world::Quat want =
        world::Quat::from_euler(world::deg2rad(c.roll), world::deg2rad(c.pitch), 0);  // heading taken out
    double q[4] = {want.w, want.x, want.y, want.z};
    // Within the pull of the accelerometer's whole-count rounding (~0.005 deg).
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(p.quat[i] / 1073741824.0, q[i], 5e-5) << i;
    Angles a = angles(p);
    EXPECT_NEAR(a.pitch, c.pitch, 0.01);
    EXPECT_NEAR(a.roll, c.roll, 0.01);
    EXPECT_NEAR(a.yaw, 0, 0.01);
    // Accelerometer words: gravity in body axes at 16384 counts per g.
    world::Vec3 up = truth.conj().rotate({0, 0, 1});
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(p.accel[i], up[i] * 16384, 1.0) << i;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(p.gyro[i], 0) << i;
  }
}

// Turns from a heading other than yaw 0 are measured from where the board
// pointed when the DMP started.
TEST(DmpPackets, HeadingIsCountedFromTheStart) {
  Rig r(std::string("sensor:\n") + kBoardMounting +
        "motion:\n  - { at: 0s, roll: 10, yaw: 30 }\n  - { at: 1s, roll: 10, yaw: 30 }\n"
        "  - { at: 2s, roll: 10, yaw: 75 }\n");
  r.host.bring_up();
  Angles start = angles(r.last_packet(ms(900)));
  EXPECT_NEAR(start.yaw, 0, 0.01);
  EXPECT_NEAR(start.roll, 10, 0.01);
  Angles turned = angles(r.last_packet(ms(2500)));
  EXPECT_NEAR(turned.yaw, 45, 0.05);
  EXPECT_NEAR(turned.roll, 10, 0.05);
  EXPECT_NEAR(turned.pitch, 0, 0.05);
}

// When the first sample is off the true tilt (here a knock along body X as
// the DMP starts), gravity pulls the tilt in with a time constant of 0.5 s.
TEST(DmpPackets, ATiltStartedOffSettlesWithinSeconds) {
  Rig r(std::string("sensor:\n") + kBoardMounting +
        "taps:\n  - { at: 0s, axis: x, direction: up, strength_g: 0.2, duration: 20ms }\n");
  r.host.bring_up();
  std::vector<std::pair<double, double>> pitch;  // (s, degrees)
  for (double t : {0.1, 0.6, 1.1, 2.0, 3.0}) pitch.push_back({t, angles(r.last_packet(ms(1000 * t))).pitch});
  // The knock reads as the +X edge tipped up by atan(0.2) = 11.3 degrees.
  const double start = -world::rad2deg(std::atan(0.2));
  for (auto [t, p] : pitch) {
    SCOPED_TRACE(t);
    double expected = start * std::exp(-(t - 0.02) / 0.5);
    EXPECT_NEAR(p, expected, 0.1 * std::fabs(expected) + 0.01);
  }
  EXPECT_LT(std::fabs(pitch.back().second), 0.05);
}

TEST(DmpPackets, FusionTracksTurnsAboutEachAxisWithNoise) {
  for (const char* axis : {"roll", "pitch", "yaw"}) {
    SCOPED_TRACE(axis);
    Rig r(std::string("sensor:\n") + kBoardMounting +
          "  noise: { gyro_dps: 0.02, accel_g: 0.001, seed: 3 }\n"
          "motion:\n  - { at: 1s }\n  - { at: 2s, " + axis + ": 30 }\n");
    r.host.bring_up();
    Packet p = r.last_packet(ms(4000));
    Angles a = angles(p);
    double want[3] = {std::string(axis) == "pitch" ? 30.0 : 0.0, std::string(axis) == "roll" ? 30.0 : 0.0,
                      std::string(axis) == "yaw" ? 30.0 : 0.0};
    EXPECT_NEAR(a.pitch, want[0], 0.05);
    EXPECT_NEAR(a.roll, want[1], 0.05);
    EXPECT_NEAR(a.yaw, want[2], 0.05);
  }
}

TEST(DmpPackets, WrongKeysChangeThePackets) {
  using namespace dmp;
  Rig good(std::string("sensor:\n") + kBoardMounting + "motion: [{ at: 0s, roll: 20 }]\n");
  good.host.bring_up();
  Angles ok = angles(good.last_packet(ms(500)));
  EXPECT_NEAR(ok.roll, 20, 0.01);
  EXPECT_NEAR(ok.yaw, 0, 0.01);

  // Identity orientation (scalar 136) on this board: the DMP's body is the
  // chip's frame, half a turn from the board's, so the roll reads reversed
  // (the heading counts from the start, so yaw shows nothing).
  Rig identity(std::string("sensor:\n") + kBoardMounting + "motion: [{ at: 0s, roll: 20 }]\n");
  identity.host.wake();
  identity.host.upload(test::stand_in_program());
  identity.host.configure_startup();
  identity.host.write_mem(FCFG_3, {0x36, 0x56, 0x76});
  identity.host.write_mem(FCFG_7, {0x26, 0x46, 0x66});
  identity.host.start_dmp();
  Packet p = identity.last_packet(ms(500));
  Angles wrong = angles(p);
  EXPECT_NEAR(wrong.yaw, 0, 0.01);
  EXPECT_NEAR(wrong.roll, -20, 0.01);
  EXPECT_NEAR(p.accel[0], 0, 1.0);
  EXPECT_NEAR(p.accel[1], -std::sin(world::deg2rad(20)) * 16384, 1.0);

  // A selector byte that selects nothing: reported, that axis reads 0.
  Rig garbled(std::string("sensor:\n") + kBoardMounting + "motion: [{ at: 0s, roll: 20 }]\n");
  garbled.host.wake();
  garbled.host.upload(test::stand_in_program());
  garbled.host.configure_startup();
  garbled.host.write_mem(FCFG_2, {0x0C, 0x00, 0x2C});
  garbled.host.start_dmp();
  EXPECT_EQ(garbled.last_packet(ms(100)).accel[1], 0);
  EXPECT_TRUE(garbled.reporter.contains("MPU6050 DMP", "selector for body axis Y holds 0x00"));
}

// Bias keys in the scales the board's bias hand-over writes.
std::vector<std::uint8_t> be32v(std::int32_t v) {
  auto u = static_cast<std::uint32_t>(v);
  return {static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 8),
          static_cast<std::uint8_t>(u)};
}
std::int32_t gyro_key(double body_dps) {  // q16 dps x 16.384 counts/dps, x GYRO_SF >> 30
  auto v = static_cast<std::int64_t>(body_dps * 65536 * 16.384);
  return static_cast<std::int32_t>((v * 46850825) >> 30);
}
std::int32_t accel_key(double body_g) {  // q16 g x 16384 counts/g, x (16384 << 15) >> 30
  auto v = static_cast<std::int64_t>(body_g * 65536) * 16384;
  return static_cast<std::int32_t>((v * (std::int64_t{16384} << 15)) >> 30);
}

TEST(DmpBiases, GyroBiasKeysAreSubtractedFromCalibratedWordsAndTheQuaternion) {
  using namespace dmp;
  for (bool keys : {false, true}) {
    SCOPED_TRACE(keys);
    Rig r(std::string("sensor:\n") + kBoardMounting + "  gyro_bias_dps: [1.0, 0.0, -2.0]\n");
    r.host.wake();
    r.host.upload(test::stand_in_program());
    r.host.configure_startup();
    r.host.write_mem(CFG_MOTION_BIAS, {kGyroCalOff.begin(), kGyroCalOff.end()});
    if (keys) {
      // Body axes: X = -chip X, Z = chip Z.
      r.host.write_mem(D_EXT_GYRO_BIAS_X, be32v(gyro_key(-1.0)));
      r.host.write_mem(D_EXT_GYRO_BIAS_Z, be32v(gyro_key(-2.0)));
    }
    r.host.start_dmp();
    Packet p = r.last_packet(ms(2000));
    Angles a = angles(p);
    if (keys) {
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(p.gyro[i], 0, 1) << i;
      EXPECT_NEAR(a.yaw, 0, 0.05);
    } else {
      EXPECT_NEAR(p.gyro[0], -16.384, 1);
      EXPECT_NEAR(p.gyro[2], -32.768, 1);
      EXPECT_NEAR(a.yaw, -4.0, 0.1);               // uncorrected: yaw drifts 2 dps
      EXPECT_NEAR(a.roll, 0, 0.6);                 // tilt is held by gravity
    }
    // Raw gyro words never subtract.
    r.host.write_mem(CFG_GYRO_RAW_DATA, {kGyroRaw.begin(), kGyroRaw.end()});
    Packet raw = r.last_packet(ms(2100));
    EXPECT_NEAR(raw.gyro[0], -16.384, 1);
    EXPECT_NEAR(raw.gyro[2], -32.768, 1);
  }
}

// Gyro calibration with no bias keys: a still board's bias of a few degrees
// per second is learnt once it has been still for the whole 5 s window.
TEST(DmpCalibration, LearnsTheBiasOfAStillBoardAfterTheWindow) {
  Rig r(std::string("sensor:\n") + kBoardMounting +
        "  gyro_bias_dps: [1.5, -2.25, 0.75]\n  noise: { gyro_dps: 0.05, accel_g: 0.001, seed: 5 }\n");
  r.host.bring_up();  // calibration on, no bias keys
  const double body_bias_dps[3] = {-1.5, 2.25, 0.75};  // body X = -chip X, Y = -chip Y
  Packet before = r.last_packet(ms(4900));
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(before.gyro[i], body_bias_dps[i] * 16.384, 3) << i;
  EXPECT_NEAR(angles(before).yaw, 0.75 * 4.9, 0.1);  // drifting with the bias until then

  Packet after = r.last_packet(ms(5100));
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(after.gyro[i], 0, 3) << i;
  world::Vec3 learnt = r.sensor.dmp().gyro_bias_counts();
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(learnt[i] / 16.384, body_bias_dps[i], 0.01) << i;
  Angles then = angles(after);
  Angles later = angles(r.last_packet(ms(10000)));
  EXPECT_NEAR(later.yaw, then.yaw, 0.05);  // no more drift (3.7 degrees in as long before)
  EXPECT_NEAR(later.pitch, 0, 0.05);
  EXPECT_NEAR(later.roll, 0, 0.05);
}

// Turns lasting longer than the window at rates from 5 degrees per second
// up: the gyro words keep the rate and the angles end true.
TEST(DmpCalibration, SteadyTurnsAreNotTakenForBias) {
  struct Case {
    const char* rates;  // body axes, degrees per second, from 0.5 s to 6.5 s
    world::Vec3 dps;
  } cases[] = {
      {"[0, 0, 5]", {0, 0, 5}},
      {"[20, 0, 0]", {20, 0, 0}},
      {"[0, -12, 0]", {0, -12, 0}},
      {"[4, -3, 2]", {4, -3, 2}},  // each axis below the threshold, their size above it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rates);
    // Noise dithers the whole-count rounding of the rates, as on a real part.
    Rig r(std::string("sensor:\n") + kBoardMounting + "  noise: { gyro_dps: 0.05, accel_g: 0.001, seed: 5 }\n" +
          "motion:\n  - { at: 0.5s, rates_dps: " + c.rates + ", until: 6.5s }\n");
    r.host.bring_up();
    Packet turning = r.last_packet(ms(6400));
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(turning.gyro[i], c.dps[i] * 16.384, 3) << i;
    EXPECT_NEAR(r.sensor.dmp().gyro_bias_counts().norm(), 0, 1e-9);
    Angles rest = angles(r.last_packet(ms(7000)));
    world::Quat truth = r.world.board_orientation(ms(7000));
    EXPECT_NEAR(rest.pitch, world::rad2deg(truth.pitch()), 0.05);
    EXPECT_NEAR(rest.roll, world::rad2deg(truth.roll()), 0.05);
    EXPECT_NEAR(rest.yaw, world::rad2deg(truth.yaw()), 0.05);
  }
}

TEST(DmpBiases, AccelBiasKeyKeepsTheTiltTrue) {
  using namespace dmp;
  for (bool key : {false, true}) {
    SCOPED_TRACE(key);
    Rig r(std::string("sensor:\n") + kBoardMounting + "  accel_bias_g: [0.05, 0.0, 0.0]\n");
    r.host.wake();
    r.host.upload(test::stand_in_program());
    r.host.configure_startup();
    if (key) r.host.write_mem(D_ACCEL_BIAS, be32v(accel_key(-0.05)));  // body X = -chip X
    r.host.start_dmp();
    Angles a = angles(r.last_packet(ms(3000)));
    // Uncorrected, the bias reads as the board's +X edge tipped down by
    // atan(0.05), a positive pitch.
    EXPECT_NEAR(a.pitch, key ? 0.0 : world::rad2deg(std::atan(0.05)), 0.05);
  }
}

TEST(DmpPackets, ThreeAxisQuaternionIsGyroOnly) {
  using namespace dmp;
  Rig r(std::string("sensor:\n") + kBoardMounting + "  gyro_bias_dps: [1.0, 0.0, 0.0]\n");
  r.host.wake();
  r.host.upload(test::stand_in_program());
  r.host.configure_startup();
  r.host.write_mem(CFG_MOTION_BIAS, {kGyroCalOff.begin(), kGyroCalOff.end()});
  r.host.write_mem(CFG_8, {kFifoNone, kFifoNone, kFifoNone, kFifoNone});
  r.host.write_mem(CFG_LP_QUAT, {kLpQuatOn.begin(), kLpQuatOn.end()});
  r.host.start_dmp();
  EXPECT_NEAR(angles(r.last_packet(ms(2000))).roll, -2.0, 0.05);  // drifts with the bias, no gravity pull
}

TEST(DmpGestures, TapsAndOrientationChangesAppearInTheGestureWord) {
  using namespace dmp;
  Rig r(std::string("sensor:\n") + kBoardMounting +
        "taps:\n"
        "  - { at: 300ms, axis: z, direction: down }\n"
        "  - { at: 1000ms, axis: x, direction: up }\n"
        "  - { at: 1600ms, axis: y, direction: down }\n"
        "  - { at: 1800ms, axis: y, direction: down }\n"
        "  - { at: 2600ms, axis: z, direction: up, strength_g: 1.0 }\n"  // below the 1.25 g threshold
        "motion:\n  - { at: 3s }\n  - { at: 3.5s, roll: -60 }\n");
  r.host.bring_up();
  std::vector<std::pair<std::uint8_t, std::uint8_t>> events;  // byte 1, byte 3
  for (const auto& b : r.drain(ms(4000))) {
    Packet p = decode_packet(b);
    if (p.gesture[1]) events.push_back({p.gesture[1], p.gesture[3]});
  }
  // Z down once (6 << 3 | 0), X up once (1 << 3), Y down twice (4 << 3 | 1),
  // then reverse portrait (2 << 6) once the board is rolled over.
  std::vector<std::pair<std::uint8_t, std::uint8_t>> want = {{0x01, 0x30}, {0x01, 0x08}, {0x01, 0x21}, {0x08, 0x80}};
  EXPECT_EQ(events, want);
  EXPECT_EQ(r.host.get(DMP_INT_STATUS), kIntSrcTap | kIntSrcOrient);  // held until read
  EXPECT_EQ(r.host.get(DMP_INT_STATUS), 0x00);
}

}  // namespace
}  // namespace kestrel::sim
