// The DMP, as a behavioural model of the motion program the host uploads.
//
// It does not execute the uploaded bytes. It runs when the host sets
// USER_CTRL.DMP_EN after an upload whose three fingerprints match (see
// dmp_keys.h) with DMP_CFG_1/2 holding the program start 0x0400; otherwise it
// stays halted and says why in a report (a real DMP would run garbage).
//
// While it runs it takes every sensor sample (the program is built for
// 200 Hz; at another sample rate it integrates at the wrong scale, as the
// real program would) and every (divider + 1)-th sample it emits one packet,
// the divider read from D_0_22. Everything it does is decoded from DMP
// memory, so a wrong key write shows up as wrong packets:
//  - axes: FCFG_1/FCFG_3 select and negate the chip's gyro axes for body X,
//    Y, Z, FCFG_2/FCFG_7 the accelerometer's (the selector and sign tables of
//    the feature layer; the program as uploaded uses its own gyro selectors
//    C5 CD C7, read as X, Y, Z);
//  - biases: D_EXT_GYRO_BIAS_X/Y/Z hold body-axis gyro counts (at the range
//    in force) x 2^16 x GYRO_SF / 2^30, with GYRO_SF read from D_0_104;
//    D_ACCEL_BIAS holds body-axis accelerometer counts x 2^15. These are the
//    scales the host's bias hand-over produces from its self-test biases.
//    Both are subtracted before fusion; the gyro bias also from the
//    calibrated gyro words;
//  - quaternion: CFG_8 on = 6-axis (gyro integration corrected toward
//    gravity), CFG_LP_QUAT on = 3-axis (gyro only); with both on the packet
//    carries the 6-axis one. Integration uses D_0_104 as the scale: radians
//    per sample per count = GYRO_SF / 2^43;
//  - packet contents: CFG_15 (accelerometer and gyro words), CFG_GYRO_RAW_DATA
//    (calibrated or raw gyro), CFG_27 (gesture word);
//  - gyro calibration (CFG_MOTION_BIAS on): after 5 s in which the board
//    seemed to turn at less than 4 degrees per second (the rate's size, the
//    bias already known taken off), the mean reading is the gyro's bias;
//  - taps (CFG_20 on): a jump of body-axis acceleration between two samples
//    above the axis threshold (D_1_212/216/220, counts) on an axis enabled in
//    D_1_72 is a tap, up for a positive jump; D_1_222 is the dead time after
//    a tap, D_1_218 the window in which further taps add to the count; when
//    the window closes with at least D_1_79 + 1 taps the gesture word reports
//    direction and count. The shake-rejection keys are not modelled;
//  - orientation (CFG_ANDROID_ORIENT_INT on): portrait / landscape from the
//    gravity direction in the body X-Y plane once the board is tilted by more
//    than 30 degrees; a change is reported in the gesture word.
//
// Choices where the real program's behaviour is unknown to us:
//  - The quaternion's frame has Z up and its heading wherever the board
//    pointed at the first sample after a device reset (yaw 0 there): a
//    6-axis part has nothing to tell north by. Roll and pitch start as
//    gravity reads in that sample; a start off the true tilt (the board
//    moving or knocked then, accelerometer noise) is pulled in with a time
//    constant of 0.5 s.
//  - The fusion state lives on across DMP resets and DMP_EN toggles (it is in
//    DMP data memory, which a DMP reset does not clear); a DMP reset restarts
//    the packet schedule and the gesture detectors.
//  - Accelerometer samples whose magnitude differs by more than 10 % from
//    its running average (taps, shocks) neither correct the quaternion nor
//    change the portrait / landscape orientation.
//  - The FIFO rate tail (CFG_6) and the secondary tap thresholds are not
//    read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/base/report.h"
#include "sim/devices/mpu6050/dmp_memory.h"
#include "sim/world/rotation.h"

namespace kestrel::sim {

struct Mpu6050Sample;

class DmpEngine {
 public:
  DmpEngine(Reporter& reporter, const DmpMemory& memory);

  // Device reset: the fusion state and everything else is forgotten.
  void device_reset();
  // USER_CTRL.DMP_EN set: starts when the program is recognised. Returns
  // whether it runs.
  bool enable(std::uint16_t program_start);
  // USER_CTRL.DMP_EN cleared.
  void disable() { running_ = false; }
  // USER_CTRL.DMP_RST: restarts the packet schedule and the gesture detectors.
  void reset();
  bool running() const { return running_; }

  // What one sample produced.
  struct Step {
    bool packet = false;          // a packet is due (DMP_INT)
    std::vector<std::uint8_t> bytes;  // its contents (may be empty)
    std::uint8_t events = 0;      // gesture events detected (DMP_INT_STATUS)
  };
  // Feeds one sensor sample (counts at the ranges in force).
  Step on_sample(const Mpu6050Sample& sample);

  // The fused orientation (body to world), for inspection.
  world::Quat quaternion() const { return q_; }
  // Total gyro bias the DMP subtracts, body axes, counts.
  world::Vec3 gyro_bias_counts() const;

 private:
  struct Config {
    std::array<int, 3> gyro_axis{}, accel_axis{};  // chip axis per body axis, -1 unknown
    std::array<int, 3> gyro_sign{}, accel_sign{};  // +1 / -1
    bool quat6 = false, quat3 = false;
    bool send_accel = false, send_gyro = false, gyro_calibrated = true;
    bool gesture = false, tap = false, orient = false, gyro_cal = false;
    unsigned divider = 0;
    double gyro_sf = 0;                 // D_0_104
    world::Vec3 ext_gyro_bias;          // counts
    world::Vec3 accel_bias;             // counts
    std::uint8_t tap_axes = 0;          // bit 0 X, 1 Y, 2 Z
    std::array<double, 3> tap_thresh{};  // counts
    unsigned min_taps = 1, tap_dead = 0, tap_window = 0;  // ticks
  };
  void decode();
  world::Vec3 body(const std::array<std::int16_t, 3>& chip, const std::array<int, 3>& axis,
                   const std::array<int, 3>& sign) const;
  // Starts the fusion from the first sample's gravity (body axes).
  void init_orientation(const world::Vec3& accel);
  // Whether the accelerometer reads gravity alone (its magnitude within
  // 10 % of its running average); updates that average.
  bool steady(const world::Vec3& accel);
  void fuse(const world::Vec3& gyro, const world::Vec3& accel, bool steady);
  void calibrate(const world::Vec3& raw_gyro);
  void detect_taps(const world::Vec3& accel);
  void detect_orientation(const world::Vec3& accel, bool steady);
  void report(const char* key, const std::string& message);

  Reporter& reporter_;
  const DmpMemory& memory_;
  Config cfg_;
  std::uint64_t decoded_generation_ = ~std::uint64_t{0};

  bool running_ = false;
  bool have_state_ = false;  // the fusion state is valid
  std::uint64_t ticks_ = 0;  // samples since start or reset

  world::Quat q_;
  double accel_ref_ = 0;  // running average of |accel|
  std::optional<world::Vec3> last_accel_;

  // Gyro calibration.
  world::Vec3 cal_bias_;
  unsigned cal_n_ = 0;
  world::Vec3 cal_sum_;

  // Gesture detectors and the events waiting for the next packet.
  unsigned tap_dead_left_ = 0, tap_window_left_ = 0, tap_count_ = 0;
  int tap_direction_ = 0;  // 1..6
  std::uint8_t pending_events_ = 0, pending_tap_ = 0;
  int orientation_ = 0;
};

}  // namespace kestrel::sim
