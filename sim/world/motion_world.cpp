#include "sim/world/motion_world.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kestrel::sim {

using world::Quat;
using world::Vec3;

namespace {

std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Standard normal deviate as a pure function of (seed, key, channel):
// counter-based, so the same sample always gets the same noise.
double gaussian(std::uint64_t seed, std::uint64_t key, unsigned channel) {
  std::uint64_t h = splitmix64(splitmix64(seed ^ 0x6B657374726C6Eull) ^ key);
  h = splitmix64(h + channel);
  std::uint64_t h2 = splitmix64(h);
  // Two uniforms in (0, 1], Box-Muller.
  double u1 = (static_cast<double>(h >> 11) + 1.0) / 9007199254740992.0;
  double u2 = static_cast<double>(h2 >> 11) / 9007199254740992.0;
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * world::kPi * u2);
}

Quat keyframe_quat(const MotionEntry& e) {
  return Quat::from_euler(world::deg2rad(e.roll), world::deg2rad(e.pitch), world::deg2rad(e.yaw));
}

}  // namespace

MotionWorld::MotionWorld() : MotionWorld(Scenario{}) {}

MotionWorld::MotionWorld(const Scenario& scenario) : sensor_(scenario.sensor), taps_(scenario.taps) {
  std::stable_sort(taps_.begin(), taps_.end(), [](const Tap& a, const Tap& b) { return a.at < b.at; });
  mounting_q_ = Quat::from_matrix(sensor_.mounting);
  segments_.push_back(Segment{0, kNever, rest_, {}});
  for (const auto& e : scenario.motion) add_motion(e);
}

void MotionWorld::add_motion(const MotionEntry& e) {
  if (e.at < cursor_) throw std::invalid_argument("a motion entry may not start before the previous one ends");
  if (e.kind == MotionEntry::Kind::Rates && e.until < e.at)
    throw std::invalid_argument("a rate entry may not end before it starts");
  // Before the first entry the board holds the first keyframe's orientation.
  if (motion_.empty() && e.kind == MotionEntry::Kind::Keyframe) rest_ = keyframe_quat(e);
  motion_.push_back(e);
  segments_.pop_back();  // the hold from the previous end, replaced below
  auto push = [&](Cycles t0, Cycles t1, const Quat& q0, const Vec3& rate) {
    if (t1 > t0) segments_.push_back(Segment{t0, t1, q0, rate});
  };
  if (e.kind == MotionEntry::Kind::Keyframe) {
    Quat target = keyframe_quat(e);
    if (e.at > cursor_) {
      // Constant body rate from rest to the keyframe: rest * exp(w dt) = target.
      double dt = seconds_from_cycles(e.at - cursor_);
      Vec3 rate = (rest_.conj() * target).rotation_vector() * (1.0 / dt);
      push(cursor_, e.at, rest_, rate);
    }
    // A keyframe at the same time as the previous entry's end sets the
    // orientation at once.
    rest_ = target;
    cursor_ = e.at;
  } else {
    push(cursor_, e.at, rest_, {});
    Vec3 rate = e.rates_dps * world::deg2rad(1.0);
    Segment s{e.at, e.until, rest_, rate};
    push(s.t0, s.t1, s.q0, s.rate);
    rest_ = advance(s, e.until);
    cursor_ = e.until;
  }
  segments_.push_back(Segment{cursor_, kNever, rest_, {}});
}

void MotionWorld::add_tap(const Tap& tap) {
  if (!taps_.empty() && tap.at < taps_.back().at)
    throw std::invalid_argument("a tap may not start before the previous one");
  taps_.push_back(tap);
}

Cycles MotionWorld::hand_turn(Cycles at, double roll, double pitch, double yaw, double rate_dps) {
  if (!(rate_dps > 0)) throw std::invalid_argument("a hand turns at a positive rate");
  // The board rests where the motion left it until the hand moves: said by
  // a keyframe repeating the last one, or, where rates left it at angles no
  // keyframe states exactly, by rates of zero.
  MotionEntry hold;
  hold.at = at;
  world::Quat from = rest_;
  if (!motion_.empty() && motion_.back().kind == MotionEntry::Kind::Rates) {
    hold.kind = MotionEntry::Kind::Rates;
    hold.at = cursor_;
    hold.until = at;
  } else if (!motion_.empty()) {
    hold.roll = motion_.back().roll;
    hold.pitch = motion_.back().pitch;
    hold.yaw = motion_.back().yaw;
  }
  MotionEntry target;
  target.roll = roll;
  target.pitch = pitch;
  target.yaw = yaw;
  double angle = world::rad2deg((from.conj() * keyframe_quat(target)).rotation_vector().norm());
  constexpr Cycles kMicrosecond = cycles_from_us(1);
  auto micros = static_cast<Cycles>(std::ceil(angle / rate_dps * 1e6));
  target.at = at + std::max<Cycles>(micros, 1) * kMicrosecond;
  add_motion(hold);
  add_motion(target);
  return target.at;
}

const MotionWorld::Segment& MotionWorld::segment_at(Cycles t) const {
  auto it = std::upper_bound(segments_.begin(), segments_.end(), t,
                             [](Cycles v, const Segment& s) { return v < s.t0; });
  if (it == segments_.begin()) return segments_.front();
  return *(it - 1);
}

Quat MotionWorld::advance(const Segment& s, Cycles t) {
  double dt = seconds_from_cycles(t - s.t0);
  return (s.q0 * Quat::from_rotation_vector(s.rate * dt)).normalized();
}

Quat MotionWorld::board_orientation(Cycles t) const { return advance(segment_at(t), t); }

Quat MotionWorld::sensor_orientation(Cycles t) const { return (board_orientation(t) * mounting_q_).normalized(); }

Vec3 MotionWorld::board_rate_dps(Cycles t) const { return segment_at(t).rate * world::rad2deg(1.0); }

SensorReading MotionWorld::truth(Cycles t, Cycles gyro_window) const {
  const Segment& s = segment_at(t);
  Quat q = advance(s, t);
  world::Mat3 to_sensor = sensor_.mounting.transposed();
  SensorReading r;
  Vec3 rate = s.rate;
  gyro_window = std::min(gyro_window, t);
  if (gyro_window > 0) {
    // The rotation over the window, in the board's axes at its start.
    Quat turn = board_orientation(t - gyro_window).conj() * q;
    rate = turn.rotation_vector() * (1.0 / seconds_from_cycles(gyro_window));
  }
  r.gyro_dps = to_sensor * (rate * world::rad2deg(1.0));
  // The board turns about a fixed point, so the only specific force is the
  // reaction to gravity: 1 g along the world's up axis.
  Vec3 up_in_board = q.conj().rotate({0, 0, 1});
  r.accel_g = to_sensor * (up_in_board + tap_force_g(t));
  r.temperature_c = sensor_.temperature_c;
  return r;
}

Vec3 MotionWorld::tap_force_g(Cycles t) const {
  Vec3 f;
  for (const Tap& tap : taps_) {
    if (tap.at > t) break;
    if (t - tap.at < tap.duration) f[tap.axis] += tap.direction * tap.strength_g;
  }
  return f;
}

SensorReading MotionWorld::measure(Cycles t, std::uint64_t sample_key, Cycles gyro_window) const {
  SensorReading r = truth(t, gyro_window);
  r.gyro_dps = r.gyro_dps + sensor_.gyro_bias_dps;
  r.accel_g = r.accel_g + sensor_.accel_bias_g;
  if (sensor_.gyro_noise_dps > 0)
    for (int i = 0; i < 3; ++i) r.gyro_dps[i] += sensor_.gyro_noise_dps * gaussian(sensor_.noise_seed, sample_key, i);
  if (sensor_.accel_noise_g > 0)
    for (int i = 0; i < 3; ++i) r.accel_g[i] += sensor_.accel_noise_g * gaussian(sensor_.noise_seed, sample_key, 3 + i);
  return r;
}

}  // namespace kestrel::sim
