// The motion world: orientation over time, rates and gravity in sensor axes,
// mounting, bias and seeded noise.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sim/world/motion_world.h"
#include "sim/world/scenario.h"

namespace kestrel::sim {
namespace {

using world::Quat;
using world::Vec3;

Cycles sec(double s) { return static_cast<Cycles>(std::llround(s * kCoreHz)); }

void expect_vec(const Vec3& got, const Vec3& want, double tol) {
  EXPECT_NEAR(got.x, want.x, tol);
  EXPECT_NEAR(got.y, want.y, tol);
  EXPECT_NEAR(got.z, want.z, tol);
}

// The conversion the firmware applies to quaternions, in degrees.
struct Angles {
  double roll, pitch, yaw;
};
Angles firmware_angles(const Quat& q) {
  double q0 = q.w, q1 = q.x, q2 = q.y, q3 = q.z;
  return {world::rad2deg(std::atan2(2 * q2 * q3 + 2 * q0 * q1, -2 * q1 * q1 - 2 * q2 * q2 + 1)),
          world::rad2deg(std::asin(-2 * q1 * q3 + 2 * q0 * q2)),
          world::rad2deg(std::atan2(2 * (q1 * q2 + q0 * q3), q0 * q0 + q1 * q1 - q2 * q2 - q3 * q3))};
}

TEST(Rotation, ScenarioAnglesSurviveTheFirmwareConversion) {
  const std::vector<Angles> cases = {{0, 0, 0},    {30, 0, 0},  {0, 30, 0},      {0, 0, 30},
                                     {-10, 20, 30}, {170, -80, -175}, {45, 45, 90}};
  for (const auto& a : cases) {
    Quat q = Quat::from_euler(world::deg2rad(a.roll), world::deg2rad(a.pitch), world::deg2rad(a.yaw));
    Angles back = firmware_angles(q);
    EXPECT_NEAR(back.roll, a.roll, 1e-9) << a.roll << " " << a.pitch << " " << a.yaw;
    EXPECT_NEAR(back.pitch, a.pitch, 1e-9);
    EXPECT_NEAR(back.yaw, a.yaw, 1e-9);
  }
}

Scenario with_motion(std::vector<MotionEntry> motion) {
  Scenario s;
  s.motion = std::move(motion);
  return s;
}

MotionEntry key(double at, double roll, double pitch, double yaw) {
  MotionEntry e;
  e.at = sec(at);
  e.roll = roll;
  e.pitch = pitch;
  e.yaw = yaw;
  return e;
}

MotionEntry rates(double at, Vec3 dps, double until) {
  MotionEntry e;
  e.kind = MotionEntry::Kind::Rates;
  e.at = sec(at);
  e.rates_dps = dps;
  e.until = sec(until);
  return e;
}

TEST(MotionWorld, KeyframesInterpolateAtConstantRate) {
  MotionWorld w(with_motion({key(1, 0, 0, 0), key(4, 0, 30, 0), key(6, 0, 30, 60)}));
  struct Case {
    double t;
    Angles want;
    Vec3 rate;
  } cases[] = {
      {0.0, {0, 0, 0}, {0, 0, 0}},     // before the first keyframe: held
      {1.0, {0, 0, 0}, {0, 10, 0}},    // from the keyframe on, turning
      {2.5, {0, 15, 0}, {0, 10, 0}},   // halfway
      {4.0, {0, 30, 0}, {}},           // rate of the next piece checked below
      {9.0, {0, 30, 60}, {0, 0, 0}},   // after the last keyframe: held
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    Angles a = firmware_angles(w.board_orientation(sec(c.t)));
    EXPECT_NEAR(a.roll, c.want.roll, 1e-6);
    EXPECT_NEAR(a.pitch, c.want.pitch, 1e-6);
    EXPECT_NEAR(a.yaw, c.want.yaw, 1e-6);
    if (c.t != 4.0) expect_vec(w.board_rate_dps(sec(c.t)), c.rate, 1e-9);
  }
  // From pitch 30 to yaw 60 on top of it: one fixed axis, 60 deg over 2 s.
  EXPECT_NEAR(w.board_rate_dps(sec(5)).norm(), 30.0, 1e-9);
}

TEST(MotionWorld, ConstantRatesTurnTheBoardAboutItsOwnAxes) {
  MotionWorld w(with_motion({rates(2, {0, 0, 10}, 5), rates(6, {20, 0, 0}, 7)}));
  expect_vec(w.board_rate_dps(sec(1)), {0, 0, 0}, 1e-12);
  expect_vec(w.board_rate_dps(sec(3)), {0, 0, 10}, 1e-12);
  EXPECT_NEAR(firmware_angles(w.board_orientation(sec(3.5))).yaw, 15, 1e-9);
  EXPECT_NEAR(firmware_angles(w.board_orientation(sec(5.5))).yaw, 30, 1e-9);  // held between entries
  expect_vec(w.board_rate_dps(sec(5.5)), {0, 0, 0}, 1e-12);
  Angles end = firmware_angles(w.board_orientation(sec(8)));
  EXPECT_NEAR(end.yaw, 30, 1e-9);
  EXPECT_NEAR(end.roll, 20, 1e-9);
}

TEST(MotionWorld, GravityInSensorAxesForATiltedBoard) {
  const double s30 = 0.5, c30 = std::sqrt(3.0) / 2;
  struct Case {
    Angles board;
    Vec3 accel;
  } cases[] = {
      {{0, 0, 0}, {0, 0, 1}},
      {{0, 0, 75}, {0, 0, 1}},         // yaw does not change gravity
      {{0, 30, 0}, {-s30, 0, c30}},    // +X edge down
      {{30, 0, 0}, {0, s30, c30}},     // +Y edge up
      {{180, 0, 0}, {0, 0, -1}},       // upside down
      {{0, 90, 0}, {-1, 0, 0}},        // standing on the +X edge
  };
  for (const auto& c : cases) {
    MotionWorld w(with_motion({key(0, c.board.roll, c.board.pitch, c.board.yaw)}));
    SensorReading r = w.truth(sec(1));
    expect_vec(r.accel_g, c.accel, 1e-12);
    expect_vec(r.gyro_dps, {0, 0, 0}, 1e-12);
    EXPECT_NEAR(r.accel_g.norm(), 1.0, 1e-12);
  }
}

TEST(MotionWorld, MountingRotatesRatesAndGravityIntoSensorAxes) {
  // Half a turn about Z: board X = -sensor X, board Y = -sensor Y.
  Scenario s = with_motion({key(0, 0, 30, 0), rates(1, {10, 20, 30}, 2)});
  s.sensor.mounting = Quat::from_euler(0, 0, world::deg2rad(180)).matrix();
  MotionWorld w(s);
  expect_vec(w.truth(sec(0.5)).accel_g, {0.5, 0, std::sqrt(3.0) / 2}, 1e-12);
  expect_vec(w.truth(sec(1.5)).gyro_dps, {-10, -20, 30}, 1e-9);

  // The matrix form: sensor Z along board X (rows are board axes in sensor axes).
  Scenario m = with_motion({rates(0, {5, 0, 0}, 1)});
  m.sensor.mounting.m = {{{0, 0, 1}, {0, 1, 0}, {-1, 0, 0}}};
  MotionWorld wm(m);
  expect_vec(wm.truth(sec(0.5)).gyro_dps, {0, 0, 5}, 1e-9);
  // The sensor's own orientation composes the mounting with the board's.
  Vec3 sensor_z_in_world = wm.sensor_orientation(0).rotate({0, 0, 1});
  expect_vec(sensor_z_in_world, {1, 0, 0}, 1e-12);
}

TEST(MotionWorld, WindowedRatesIntegrateToTheTrueAttitudeWhateverTheSamplePhase) {
  // Keyframes change the rate abruptly; a sample clock of 5 ms at any phase
  // against them must still integrate to where the board ends up.
  MotionWorld w(with_motion({key(0, 0, 0, 0), key(3, 0, 0, 0), key(4, 0, 20, 0), key(5, -10, 20, 0), key(7, -10, 20, 30)}));
  const Cycles period = cycles_from_ms(5);
  for (Cycles phase : {Cycles(0), Cycles(1), period / 3, period - 7}) {
    Quat q = w.sensor_orientation(phase);
    Cycles t = phase;
    for (; t + period <= sec(8); t += period) {
      Vec3 rate = w.truth(t + period, period).gyro_dps * world::deg2rad(1.0);
      q = (q * Quat::from_rotation_vector(rate * seconds_from_cycles(period))).normalized();
    }
    Quat truth = w.sensor_orientation(t);
    EXPECT_NEAR((q.conj() * truth).rotation_vector().norm(), 0.0, 1e-9) << "phase " << phase;
  }
  // Without a window the reading is the rate at the instant.
  expect_vec(w.truth(sec(3) + 1).gyro_dps, w.truth(sec(3.5)).gyro_dps, 1e-9);
}

TEST(MotionWorld, BiasAndNoiseAreDeterministicPerSample) {
  Scenario s;
  s.sensor.gyro_bias_dps = {0.5, -0.3, 0.2};
  s.sensor.accel_bias_g = {0.01, 0, -0.02};
  s.sensor.gyro_noise_dps = 0.05;
  s.sensor.accel_noise_g = 0.002;
  s.sensor.noise_seed = 7;
  MotionWorld a(s), b(s);

  // Same key, same numbers, whatever else was asked in between.
  SensorReading first = a.measure(sec(1), 1234);
  for (std::uint64_t k = 0; k < 100; ++k) a.measure(sec(2), k);
  SensorReading again = a.measure(sec(1), 1234);
  SensorReading other_world = b.measure(sec(1), 1234);
  expect_vec(again.gyro_dps, first.gyro_dps, 0);
  expect_vec(other_world.accel_g, first.accel_g, 0);

  // Mean is the bias, spread is the configured deviation.
  const int n = 20000;
  double sum = 0, sum2 = 0, asum = 0;
  for (int k = 0; k < n; ++k) {
    SensorReading r = a.measure(0, static_cast<std::uint64_t>(k) * 9000);
    sum += r.gyro_dps.x;
    sum2 += (r.gyro_dps.x - 0.5) * (r.gyro_dps.x - 0.5);
    asum += r.accel_g.z;
  }
  EXPECT_NEAR(sum / n, 0.5, 0.002);
  EXPECT_NEAR(std::sqrt(sum2 / n), 0.05, 0.002);
  EXPECT_NEAR(asum / n, 1.0 - 0.02, 0.0001);

  // Another seed gives other noise; no noise configured gives bias only.
  s.sensor.noise_seed = 8;
  EXPECT_NE(MotionWorld(s).measure(sec(1), 1234).gyro_dps.x, first.gyro_dps.x);
  s.sensor.gyro_noise_dps = 0;
  EXPECT_EQ(MotionWorld(s).measure(sec(1), 1234).gyro_dps.x, 0.5);
}

TEST(MotionWorld, TapsPushTheAccelerometerForTheirDuration) {
  Scenario s = parse_scenario(R"(
sensor: { mounting: { yaw: 180 } }
taps:
  - { at: 1s, axis: x, direction: up, strength_g: 2.5, duration: 10ms }
  - { at: 1005ms, axis: z, direction: down }
)");
  MotionWorld w(s);
  auto accel = [&](double ms) { return w.truth(static_cast<Cycles>(ms * kCoreHz / 1000)).accel_g; };
  EXPECT_NEAR(accel(999.9).x, 0, 1e-12);
  EXPECT_NEAR(accel(1000).x, -2.5, 1e-12);  // board +X is sensor -X
  EXPECT_NEAR(accel(1004).z, 1.0, 1e-12);
  EXPECT_NEAR(accel(1006).x, -2.5, 1e-12);  // overlapping pulses add
  EXPECT_NEAR(accel(1006).z, -1.0, 1e-12);
  EXPECT_NEAR(accel(1010).x, 0, 1e-12);
  EXPECT_NEAR(accel(1015).z, 1.0, 1e-12);
  EXPECT_EQ(w.board_rate_dps(cycles_from_ms(1000)).norm(), 0.0);  // a tap does not turn the board
}

}  // namespace
}  // namespace kestrel::sim
