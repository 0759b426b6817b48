#include "sim/devices/mpu6050/dmp_engine.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "sim/devices/mpu6050/dmp_keys.h"
#include "sim/devices/mpu6050/mpu6050.h"

namespace kestrel::sim {

using world::Quat;
using world::Vec3;
using namespace dmp;

namespace {

constexpr const char* kSource = "MPU6050 DMP";

// The sample rate the program is built for.
constexpr double kProgramRateHz = 200.0;
// Correction toward gravity per sample: a time constant of 100 samples
// (0.5 s at 200 Hz) keeps accelerometer noise out of the angles and still
// settles a tilt error within a few seconds (1 degree to 0.01 in 2.3 s).
constexpr double kGravityGain = 0.01;
// Gyro calibration. The board counts as still while the rate it seems to
// turn at (the bias already known taken off) stays below kStillRateDps: a
// few degrees per second of bias plus noise pass, a turn by hand does not.
// After kCalWindow still samples in a row (5 s) their mean is the bias, and
// the next window starts. A turn slower than the threshold that fills a
// window is taken as bias until later still windows replace it.
constexpr double kStillRateDps = 4.0;
constexpr unsigned kCalWindow = 1000;

std::int32_t be32(std::uint32_t v) { return static_cast<std::int32_t>(v); }

// NaN (from whatever the firmware wrote into DMP memory) passes std::clamp
// and its conversion is undefined: it becomes 0 in both conversions here.
std::int16_t saturate16(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<std::int16_t>(std::clamp(std::nearbyint(v), -32768.0, 32767.0));
}

void put16(std::vector<std::uint8_t>& out, std::int16_t v) {
  auto u = static_cast<std::uint16_t>(v);
  out.push_back(static_cast<std::uint8_t>(u >> 8));
  out.push_back(static_cast<std::uint8_t>(u & 0xFF));
}

void put32(std::vector<std::uint8_t>& out, std::int32_t v) {
  auto u = static_cast<std::uint32_t>(v);
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(u >> s));
}

std::int32_t q30(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<std::int32_t>(std::clamp(std::nearbyint(v * 1073741824.0), -2147483648.0, 2147483647.0));
}

Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

}  // namespace

DmpEngine::DmpEngine(Reporter& reporter, const DmpMemory& memory) : reporter_(reporter), memory_(memory) {}

void DmpEngine::report(const char* key, const std::string& message) { reporter_.report(kSource, key, message); }

void DmpEngine::device_reset() {
  running_ = false;
  have_state_ = false;
  decoded_generation_ = ~std::uint64_t{0};
  cal_bias_ = {};
  accel_ref_ = 0;
  reset();
}

void DmpEngine::reset() {
  ticks_ = 0;
  last_accel_.reset();
  cal_n_ = 0;
  tap_dead_left_ = tap_window_left_ = tap_count_ = 0;
  tap_direction_ = 0;
  pending_events_ = pending_tap_ = 0;
  orientation_ = 0;
}

bool DmpEngine::enable(std::uint16_t program_start) {
  if (auto at = memory_.fingerprint_mismatch()) {
    report("no-program", "DMP_EN set, but DMP memory does not hold the motion program (first difference at " +
                             hex(*at, 4) + "): the DMP stays halted and queues no packets");
    running_ = false;
    return false;
  }
  if (program_start != kProgramStart) {
    report("start-address", "DMP_EN set with the program start (DMP_CFG_1/2) at " + hex(program_start, 4) +
                                " instead of " + hex(kProgramStart, 4) + ": the DMP stays halted");
    running_ = false;
    return false;
  }
  running_ = true;
  ticks_ = 0;
  decode();
  return true;
}

// ---------------------------------------------------------------- key decoding

void DmpEngine::decode() {
  if (decoded_generation_ == memory_.generation()) return;
  decoded_generation_ = memory_.generation();
  Config c;

  auto selectors = [&](std::uint16_t axes_key, std::uint16_t sign_key, const std::array<std::uint8_t, 3>& table,
                       const std::array<std::uint8_t, 3>* also, const std::array<std::uint8_t, 3>& sign_base,
                       std::array<int, 3>& axis, std::array<int, 3>& sign, const char* what) {
    for (int k = 0; k < 3; ++k) {
      std::uint8_t sel = memory_.read(static_cast<std::uint16_t>(axes_key + k));
      axis[k] = -1;
      for (int a = 0; a < 3; ++a)
        if (sel == table[a] || (also && sel == (*also)[a])) axis[k] = a;
      if (axis[k] < 0)
        report(what, std::string("the ") + what + " selector for body axis " + "XYZ"[k] + " holds " + hex(sel, 2) +
                         ", which selects no sensor axis: that axis reads 0");
      std::uint8_t s = memory_.read(static_cast<std::uint16_t>(sign_key + k));
      if ((s & 0xFE) != sign_base[k])
        report(what, std::string("the ") + what + " sign byte for body axis " + "XYZ"[k] + " holds " + hex(s, 2) +
                         ", not " + hex(sign_base[k], 2) + " or " + hex(sign_base[k] | 1, 2) + "; read by its bit 0");
      sign[k] = (s & 1) ? -1 : 1;
    }
  };
  selectors(FCFG_1, FCFG_3, kGyroAxes, &kGyroAxesAsUploaded, kGyroSign, c.gyro_axis, c.gyro_sign, "gyro-axes");
  selectors(FCFG_2, FCFG_7, kAccelAxes, nullptr, kAccelSign, c.accel_axis, c.accel_sign, "accel-axes");

  auto on_off = [&](std::uint16_t key, const auto& on, const auto& off, const char* name) {
    if (memory_.holds(key, on)) return true;
    if (!memory_.holds(key, off))
      report(name, std::string(name) + " (" + hex(key, 4) + ") holds neither its on nor its off pattern: read as off");
    return false;
  };
  c.quat3 = on_off(CFG_LP_QUAT, kLpQuatOn, kLpQuatOff, "CFG_LP_QUAT");
  c.quat6 = on_off(CFG_8, k6xQuatOn, k6xQuatOff, "CFG_8");
  c.gyro_cal = on_off(CFG_MOTION_BIAS, kGyroCalOn, kGyroCalOff, "CFG_MOTION_BIAS");
  c.tap = on_off(CFG_20, std::array<std::uint8_t, 1>{kTapOn}, std::array<std::uint8_t, 1>{kTapOff}, "CFG_20");
  c.orient = on_off(CFG_ANDROID_ORIENT_INT, std::array<std::uint8_t, 1>{kOrientOn},
                    std::array<std::uint8_t, 1>{kOrientOff}, "CFG_ANDROID_ORIENT_INT");
  // The program as uploaded holds A3 there, which outputs no gesture word either.
  c.gesture = memory_.read(CFG_27) == kFifoNone ? false
                                                : on_off(CFG_27, std::array<std::uint8_t, 1>{kGestureOn},
                                                         std::array<std::uint8_t, 1>{kGestureOff}, "CFG_27");
  c.gyro_calibrated = !memory_.holds(CFG_GYRO_RAW_DATA, kGyroRaw);
  if (!c.gyro_calibrated || memory_.holds(CFG_GYRO_RAW_DATA, kGyroCalibrated)) {
  } else {
    report("CFG_GYRO_RAW_DATA", "CFG_GYRO_RAW_DATA holds neither the calibrated nor the raw pattern: read as calibrated");
  }

  // CFG_15: A3, then accelerometer and gyro entries, then A3 A3 A3.
  std::array<std::uint8_t, 3> acc{}, gyr{};
  for (int i = 0; i < 3; ++i) {
    acc[i] = memory_.read(static_cast<std::uint16_t>(CFG_15 + 1 + i));
    gyr[i] = memory_.read(static_cast<std::uint16_t>(CFG_15 + 4 + i));
  }
  c.send_accel = acc == kFifoAccel;
  c.send_gyro = gyr == kFifoGyro;
  bool list_ok = memory_.read(CFG_15) == kFifoNone && (c.send_accel || acc == std::array<std::uint8_t, 3>{0xA3, 0xA3, 0xA3}) &&
                 (c.send_gyro || gyr == std::array<std::uint8_t, 3>{0xA3, 0xA3, 0xA3});
  for (int i = 7; i < 10; ++i) list_ok = list_ok && memory_.read(static_cast<std::uint16_t>(CFG_15 + i)) == kFifoNone;
  if (!list_ok) report("CFG_15", "the FIFO output list CFG_15 holds an unknown entry: only recognised entries are output");

  c.divider = memory_.read16(D_0_22);
  c.gyro_sf = static_cast<double>(be32(memory_.read32(D_0_104)));
  if (c.gyro_sf <= 0)
    report("D_0_104", "the gyro scale D_0_104 is " + std::to_string(be32(memory_.read32(D_0_104))) +
                          ": the quaternion does not follow the gyro");
  // Bias keys (see the header for their scales).
  double gyro_bias_scale = c.gyro_sf > 0 ? 16384.0 / c.gyro_sf : 0.0;  // key * 2^30 / (2^16 * GYRO_SF)
  for (int k = 0; k < 3; ++k) {
    c.ext_gyro_bias[k] = be32(memory_.read32(static_cast<std::uint16_t>(D_EXT_GYRO_BIAS_X + 4 * k))) * gyro_bias_scale;
    c.accel_bias[k] = be32(memory_.read32(static_cast<std::uint16_t>(D_ACCEL_BIAS + 4 * k))) / 32768.0;
  }

  std::uint8_t axes = memory_.read(D_1_72);
  c.tap_axes = static_cast<std::uint8_t>(((axes & 0x30) ? 1 : 0) | ((axes & 0x0C) ? 2 : 0) | ((axes & 0x03) ? 4 : 0));
  c.tap_thresh = {static_cast<double>(memory_.read16(D_1_212)), static_cast<double>(memory_.read16(D_1_216)),
                  static_cast<double>(memory_.read16(D_1_220))};
  c.min_taps = std::min<unsigned>(memory_.read(D_1_79), 7u) + 1;
  c.tap_dead = memory_.read16(D_1_222);
  c.tap_window = memory_.read16(D_1_218);
  cfg_ = c;
}

Vec3 DmpEngine::body(const std::array<std::int16_t, 3>& chip, const std::array<int, 3>& axis,
                     const std::array<int, 3>& sign) const {
  Vec3 v;
  for (int k = 0; k < 3; ++k) v[k] = axis[k] < 0 ? 0.0 : sign[k] * static_cast<double>(chip[axis[k]]);
  return v;
}

Vec3 DmpEngine::gyro_bias_counts() const { return cfg_.ext_gyro_bias + cal_bias_; }

// ---------------------------------------------------------------- fusion

void DmpEngine::init_orientation(const Vec3& accel) {
  // The gyro selectors must describe a rotation for the quaternion to mean
  // anything: v_body = M v_chip.
  world::Mat3 m;
  bool known = true;
  for (int k = 0; k < 3; ++k) {
    for (int j = 0; j < 3; ++j) m.m[k][j] = 0;
    if (cfg_.gyro_axis[k] < 0)
      known = false;
    else
      m.m[k][cfg_.gyro_axis[k]] = cfg_.gyro_sign[k];
  }
  if (known && std::fabs(m.det() - 1.0) > 1e-9)
    report("mirror", "the DMP's axis selectors describe a mirror image, not a rotation: its quaternion means nothing");
  // Nothing tells a 6-axis part where north is: wherever the board points
  // now is yaw 0. Roll and pitch are those of gravity in this first sample.
  double n = accel.norm();
  q_ = n > 0 ? Quat::from_euler(std::atan2(accel.y, accel.z), std::atan2(-accel.x, std::hypot(accel.y, accel.z)), 0)
             : Quat{};
  accel_ref_ = 0;
  have_state_ = true;
}

bool DmpEngine::steady(const Vec3& accel) {
  double n = accel.norm();
  if (accel_ref_ <= 0) accel_ref_ = n;
  bool quiet = n > 0 && std::fabs(n / accel_ref_ - 1.0) < 0.10;
  accel_ref_ += 0.002 * (n - accel_ref_);
  return quiet;
}

void DmpEngine::fuse(const Vec3& gyro, const Vec3& accel, bool steady) {
  // Radians per sample per count at the program's scale.
  double scale = cfg_.gyro_sf / 8796093022208.0;  // 2^43
  Vec3 w = gyro * scale;
  if (cfg_.quat6) {
    Vec3 a = accel - cfg_.accel_bias;
    double n = a.norm();
    if (steady && n > 0) {
      Vec3 up = q_.conj().rotate({0, 0, 1});  // estimated up, body axes
      w = w + cross(a * (1.0 / n), up) * kGravityGain;
    }
  }
  q_ = (q_ * Quat::from_rotation_vector(w)).normalized();
}

void DmpEngine::calibrate(const Vec3& raw) {
  if (!cfg_.gyro_cal) {
    cal_bias_ = {};
    cal_n_ = 0;
    return;
  }
  // Degrees per second per count at the program's scale (GYRO_SF / 2^43
  // radians per sample); with no scale nothing counts as still.
  double dps_per_count = cfg_.gyro_sf / 8796093022208.0 * kProgramRateHz * world::rad2deg(1.0);
  bool still = dps_per_count > 0 && (raw - gyro_bias_counts()).norm() * dps_per_count < kStillRateDps;
  if (!still) {
    cal_n_ = 0;  // start a new window
    return;
  }
  if (cal_n_ == 0) cal_sum_ = {};
  ++cal_n_;
  cal_sum_ = cal_sum_ + raw;
  if (cal_n_ == kCalWindow) {
    cal_bias_ = cal_sum_ * (1.0 / kCalWindow) - cfg_.ext_gyro_bias;
    cal_n_ = 0;
  }
}

// ---------------------------------------------------------------- gestures

void DmpEngine::detect_taps(const Vec3& accel) {
  if (!cfg_.tap) {
    last_accel_ = accel;
    return;
  }
  if (tap_dead_left_) --tap_dead_left_;
  if (tap_window_left_ && --tap_window_left_ == 0) {
    if (tap_count_ >= cfg_.min_taps) {
      pending_events_ |= kIntSrcTap;
      pending_tap_ = static_cast<std::uint8_t>((tap_direction_ << 3) | (std::min(tap_count_, 8u) - 1));
    }
    tap_count_ = 0;
  }
  if (last_accel_ && !tap_dead_left_) {
    int best = -1;
    double best_ratio = 1.0, best_jump = 0;
    for (int k = 0; k < 3; ++k) {
      if (!(cfg_.tap_axes & (1 << k)) || cfg_.tap_thresh[k] <= 0) continue;
      double jump = accel[k] - (*last_accel_)[k];
      double ratio = std::fabs(jump) / cfg_.tap_thresh[k];
      if (ratio > best_ratio) {
        best = k;
        best_ratio = ratio;
        best_jump = jump;
      }
    }
    if (best >= 0) {
      int direction = 2 * best + (best_jump > 0 ? 1 : 2);  // X up 1, X down 2, ... Z down 6
      if (tap_count_ == 0 || direction != tap_direction_) {
        tap_count_ = 0;
        tap_direction_ = direction;
      }
      ++tap_count_;
      tap_dead_left_ = cfg_.tap_dead;
      tap_window_left_ = std::max(cfg_.tap_window, 1u);
    }
  }
  last_accel_ = accel;
}

void DmpEngine::detect_orientation(const Vec3& accel, bool steady) {
  if (!cfg_.orient || !steady) return;
  double n = accel.norm();
  if (n <= 0) return;
  double ax = accel.x / n, ay = accel.y / n;
  if (std::hypot(ax, ay) < 0.5) return;  // within 30 degrees of flat: keep the last one
  // Portrait with +Y up, landscape with +X up, and their reverses.
  int o = std::fabs(ay) >= std::fabs(ax) ? (ay > 0 ? 0 : 2) : (ax > 0 ? 1 : 3);
  if (o != orientation_) {
    orientation_ = o;
    pending_events_ |= kIntSrcOrient;
  }
}

// ---------------------------------------------------------------- samples

DmpEngine::Step DmpEngine::on_sample(const Mpu6050Sample& s) {
  Step out;
  if (!running_) return out;
  decode();

  Vec3 raw_gyro = body(s.gyro, cfg_.gyro_axis, cfg_.gyro_sign);
  Vec3 accel = body(s.accel, cfg_.accel_axis, cfg_.accel_sign);
  if (!have_state_) init_orientation(accel - cfg_.accel_bias);
  calibrate(raw_gyro);
  Vec3 gyro = raw_gyro - gyro_bias_counts();
  bool quiet = steady(accel - cfg_.accel_bias);
  if (cfg_.quat3 || cfg_.quat6) fuse(gyro, accel, quiet);
  std::uint8_t before = pending_events_;
  detect_taps(accel);
  detect_orientation(accel, quiet);
  out.events = static_cast<std::uint8_t>(pending_events_ & ~before);

  ++ticks_;
  if (ticks_ % (cfg_.divider + 1) != 0) return out;
  out.packet = true;
  auto& b = out.bytes;
  if (cfg_.quat3 || cfg_.quat6) {
    put32(b, q30(q_.w));
    put32(b, q30(q_.x));
    put32(b, q30(q_.y));
    put32(b, q30(q_.z));
  }
  if (cfg_.send_accel)
    for (int k = 0; k < 3; ++k) put16(b, saturate16(accel[k]));
  if (cfg_.send_gyro) {
    const Vec3& g = cfg_.gyro_calibrated ? gyro : raw_gyro;
    for (int k = 0; k < 3; ++k) put16(b, saturate16(g[k]));
  }
  if (cfg_.gesture) {
    b.push_back(0);
    b.push_back(pending_events_);
    b.push_back(0);
    b.push_back(static_cast<std::uint8_t>((orientation_ << 6) | ((pending_events_ & kIntSrcTap) ? pending_tap_ : 0)));
  }
  pending_events_ = 0;
  pending_tap_ = 0;
  return out;
}

}  // namespace kestrel::sim
