// Small rotation toolkit for the motion world: 3-vectors, 3x3 matrices and
// unit quaternions (w, x, y, z), all in double precision.
//
// Conventions used throughout the world:
//  - A quaternion or matrix "of the board" maps board-axis coordinates to
//    world coordinates (world Z points up, against gravity).
//  - Euler angles (degrees in scenarios) are yaw about Z, then pitch about the
//    new Y, then roll about the newest X: R = Rz(yaw) * Ry(pitch) * Rx(roll).
//    For the quaternion q = (w, x, y, z) of such a rotation
//      pitch = asin(-2 (x z - w y)),
//      roll  = atan2(2 (y z + w x), 1 - 2 x^2 - 2 y^2),
//      yaw   = atan2(2 (x y + w z), w^2 + x^2 - y^2 - z^2),
//    which is the conversion the firmware applies to the quaternions it reads.
#pragma once

#include <array>
#include <cmath>

namespace kestrel::sim::world {

constexpr double kPi = 3.14159265358979323846;
constexpr double deg2rad(double d) { return d * kPi / 180.0; }
constexpr double rad2deg(double r) { return r * 180.0 / kPi; }

struct Vec3 {
  double x = 0, y = 0, z = 0;

  double operator[](int i) const { return i == 0 ? x : i == 1 ? y : z; }
  double& operator[](int i) { return i == 0 ? x : i == 1 ? y : z; }
  Vec3 operator+(const Vec3& o) const { return {x + o.x, y + o.y, z + o.z}; }
  Vec3 operator-(const Vec3& o) const { return {x - o.x, y - o.y, z - o.z}; }
  Vec3 operator*(double s) const { return {x * s, y * s, z * s}; }
  double dot(const Vec3& o) const { return x * o.x + y * o.y + z * o.z; }
  double norm() const { return std::sqrt(dot(*this)); }
};

// Row-major 3x3 matrix.
struct Mat3 {
  std::array<std::array<double, 3>, 3> m{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

  Vec3 operator*(const Vec3& v) const {
    return {m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z, m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z,
            m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z};
  }
  Mat3 operator*(const Mat3& o) const {
    Mat3 r;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) r.m[i][j] = m[i][0] * o.m[0][j] + m[i][1] * o.m[1][j] + m[i][2] * o.m[2][j];
    return r;
  }
  Mat3 transposed() const {
    Mat3 r;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) r.m[i][j] = m[j][i];
    return r;
  }
  double det() const {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  }
};

struct Quat {
  double w = 1, x = 0, y = 0, z = 0;

  Quat operator*(const Quat& o) const {
    return {w * o.w - x * o.x - y * o.y - z * o.z, w * o.x + x * o.w + y * o.z - z * o.y,
            w * o.y - x * o.z + y * o.w + z * o.x, w * o.z + x * o.y - y * o.x + z * o.w};
  }
  Quat conj() const { return {w, -x, -y, -z}; }
  double dot(const Quat& o) const { return w * o.w + x * o.x + y * o.y + z * o.z; }
  Quat normalized() const {
    double n = std::sqrt(dot(*this));
    return {w / n, x / n, y / n, z / n};
  }

  // Rotation about a unit axis by `angle` radians.
  static Quat from_axis_angle(const Vec3& axis, double angle) {
    double s = std::sin(angle / 2);
    return {std::cos(angle / 2), axis.x * s, axis.y * s, axis.z * s};
  }
  // exp of a rotation vector (axis times angle, radians).
  static Quat from_rotation_vector(const Vec3& v) {
    double a = v.norm();
    if (a < 1e-15) return {1, v.x / 2, v.y / 2, v.z / 2};
    return from_axis_angle(v * (1.0 / a), a);
  }
  // log: the rotation vector of this unit quaternion, shortest way round.
  Vec3 rotation_vector() const {
    Quat q = w < 0 ? Quat{-w, -x, -y, -z} : *this;
    double s = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z);
    if (s < 1e-15) return {2 * q.x, 2 * q.y, 2 * q.z};
    double angle = 2 * std::atan2(s, q.w);
    return Vec3{q.x, q.y, q.z} * (angle / s);
  }

  // Euler angles in radians, R = Rz(yaw) Ry(pitch) Rx(roll).
  static Quat from_euler(double roll, double pitch, double yaw) {
    return from_axis_angle({0, 0, 1}, yaw) * from_axis_angle({0, 1, 0}, pitch) * from_axis_angle({1, 0, 0}, roll);
  }
  double roll() const { return std::atan2(2 * (y * z + w * x), 1 - 2 * x * x - 2 * y * y); }
  double pitch() const {
    double s = -2 * (x * z - w * y);
    return std::asin(s > 1 ? 1 : s < -1 ? -1 : s);
  }
  double yaw() const { return std::atan2(2 * (x * y + w * z), w * w + x * x - y * y - z * z); }

  Mat3 matrix() const {
    Mat3 r;
    r.m = {{{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
            {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
            {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}}};
    return r;
  }
  static Quat from_matrix(const Mat3& r) {
    const auto& m = r.m;
    double tr = m[0][0] + m[1][1] + m[2][2];
    Quat q;
    if (tr > 0) {
      double s = std::sqrt(tr + 1.0) * 2;
      q = {0.25 * s, (m[2][1] - m[1][2]) / s, (m[0][2] - m[2][0]) / s, (m[1][0] - m[0][1]) / s};
    } else if (m[0][0] > m[1][1] && m[0][0] > m[2][2]) {
      double s = std::sqrt(1.0 + m[0][0] - m[1][1] - m[2][2]) * 2;
      q = {(m[2][1] - m[1][2]) / s, 0.25 * s, (m[0][1] + m[1][0]) / s, (m[0][2] + m[2][0]) / s};
    } else if (m[1][1] > m[2][2]) {
      double s = std::sqrt(1.0 + m[1][1] - m[0][0] - m[2][2]) * 2;
      q = {(m[0][2] - m[2][0]) / s, (m[0][1] + m[1][0]) / s, 0.25 * s, (m[1][2] + m[2][1]) / s};
    } else {
      double s = std::sqrt(1.0 + m[2][2] - m[0][0] - m[1][1]) * 2;
      q = {(m[1][0] - m[0][1]) / s, (m[0][2] + m[2][0]) / s, (m[1][2] + m[2][1]) / s, 0.25 * s};
    }
    return q.normalized();
  }

  // v rotated by this quaternion (from the frame it describes into the
  // reference frame).
  Vec3 rotate(const Vec3& v) const { return matrix() * v; }
};

}  // namespace kestrel::sim::world
