/*
 * Turns the bytes a run sent over its serial line, and the way the run ended, into one class and a
 * line of text that explains it. SerialScan collects bytes into lines and matches each finished
 * line against the patterns. A success marker only notes its time, and the next angle line then
 * turns that into fresh angles. classify reads the finished scan, so the bytes must have been fed
 * in time order before it is called. It tests the way the run ended first, then silence, then
 * stale angles, then failed steps, and compares with the truth last.
 */
#include "sim/campaign/classify.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>

#include "sim/base/duration.h"
#include "sim/devices/board_io/serial_console.h"

namespace kestrel::sim::campaign {

namespace {

// Both tables are indexed by the numeric value of Class, so their order must follow the enum. A
// class added to the enum needs kClasses raised and an entry in each table, or its text is a null
// pointer.
constexpr const char* kClassKeys[kClasses] = {"correct",        "visible_failure", "wrong_result",
                                               "firmware_fault", "hang",            "silent_stale"};
constexpr const char* kClassNames[kClasses] = {"correct",        "visible failure", "wrong result",
                                                "firmware fault", "hang",            "silent stale"};

// Difference of two angles in degrees, the short way round.
double angle_error(double a, double b) {
  // For 350 and 10 the plain difference is 340, which becomes 20; for 730 and 0 fmod first takes
  // off two turns and leaves 10. A NaN angle passes through as NaN.
  double d = std::fmod(std::fabs(a - b), 360.0);
  return d > 180.0 ? 360.0 - d : d;
}

std::string seconds(Cycles c) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f s", seconds_from_cycles(c));
  return buf;
}

}  // namespace

const char* class_key(Class c) { return kClassKeys[static_cast<int>(c)]; }
const char* class_name(Class c) { return kClassNames[static_cast<int>(c)]; }
std::optional<Class> class_from_key(const std::string& key) {
  for (int i = 0; i < kClasses; ++i)
    if (key == kClassKeys[i]) return static_cast<Class>(i);
  return std::nullopt;
}

// Every byte counts as output, even in a line that never ends; the patterns see a line only once
// its newline arrives.
void SerialScan::feed(std::uint8_t byte, Cycles at) {
  any_output_ = true;
  last_output_at_ = at;
  if (byte == '\n')
    line_done(at);
  else
    line_.push_back(static_cast<char>(byte));
}

SerialScan::SerialScan(const SerialPatterns& patterns)
    : angles_(patterns.angles, std::regex::ECMAScript),
      fresh_(patterns.fresh, std::regex::ECMAScript),
      failure_(patterns.failure, std::regex::ECMAScript),
      stale_(patterns.stale, std::regex::ECMAScript),
      fresh_again_(patterns.fresh_again, std::regex::ECMAScript),
      fresh_skip_(patterns.fresh_skip) {}

// The first pattern that matches decides what a line means, so the order of the tests matters when
// a line fits several patterns.
void SerialScan::line_done(Cycles at) {
  std::string line;
  line.swap(line_);
  std::size_t b = line.find_first_not_of(" \t\r");
  std::size_t e = line.find_last_not_of(" \t\r");
  line = b == std::string::npos ? std::string() : line.substr(b, e - b + 1);
  // The firmware speaks GBK; the patterns are UTF-8 (ASCII passes unchanged).
  GbkDecoder gbk;
  std::string utf8;
  for (char ch : line) utf8 += gbk.feed(static_cast<std::uint8_t>(ch));

  std::smatch m;
  if (std::regex_search(utf8, fresh_)) {
    // The first fresh_skip_ markers are only counted: with a skip of 1, the marker printed at
    // startup is no proof of a read. A later marker before the next angle line replaces the time.
    if (++fresh_markers_ > fresh_skip_) success_at_ = at;
  } else if (std::regex_search(utf8, m, angles_)) {
    ++angle_lines_;
    if (success_at_) {
      // A group that did not match or is not wholly a number reads as NaN.
      auto angle = [&](std::size_t g) {
        std::string text = g < m.size() && m[g].matched ? m[g].str() : "";
        char* end = nullptr;
        double v = std::strtod(text.c_str(), &end);
        // Empty text needs its own test: strtod then stops at the start, which is also the end,
        // and would pass as a valid 0.
        return text.empty() || end != text.c_str() + text.size() ? std::numeric_limits<double>::quiet_NaN() : v;
      };
      fresh_angles_ = Attitude{angle(1), angle(2), angle(3)};
      fresh_at_ = *success_at_;
      // Used up here, so one successful read vouches for one angle line; later lines that repeat
      // the same angles do not count as fresh.
      success_at_.reset();
    }
  } else if (std::regex_search(utf8, stale_)) {
    stale_notice_ = line;
  } else if (std::regex_search(utf8, fresh_again_)) {
    stale_notice_.clear();
  } else if (std::regex_search(utf8, failure_)) {
    no_sensor_ = true;
  }
}

// NaN is looked for before the maximum is taken, because comparisons with NaN are false and
// std::max could drop it.
double attitude_error(const Attitude& a, const Attitude& b) {
  double e[3] = {angle_error(a.pitch, b.pitch), angle_error(a.roll, b.roll), angle_error(a.yaw, b.yaw)};
  for (double x : e)
    if (std::isnan(x)) return x;
  return std::max({e[0], e[1], e[2]});
}

std::string attitude_text(const Attitude& a) {
  char buf[96];
  // Rounded first, so that a tiny negative angle does not show as -0.00.
  auto shown = [](double x) { return std::round(x * 100) / 100 + 0.0; };
  std::snprintf(buf, sizeof buf, "%.2f/%.2f/%.2f", shown(a.pitch), shown(a.roll), shown(a.yaw));
  return buf;
}

Verdict classify(const Observation& o, const Expectation& e) {
  const SerialScan& s = o.serial;
  // Every end but the time limit settles the class by itself, whatever the angles or failed steps
  // show.
  switch (o.end) {
    case RunEnd::Fault:
      return {Class::FirmwareFault, "fault at " + seconds(o.ended_at) + (o.fault.empty() ? "" : ": " + o.fault)};
    case RunEnd::Breakpoint:
    case RunEnd::Watchpoint:
    case RunEnd::DataWatch:
      return {Class::FirmwareFault, "stopped at a breakpoint at " + seconds(o.ended_at)};
    case RunEnd::Idle:
      return {Class::Hang, "idle for good from " + seconds(o.ended_at)};
    case RunEnd::MainReturned:
      return {Class::VisibleFailure, s.no_sensor_message() ? "no-sensor path" : "main returned"};
    case RunEnd::TimeLimit:
      break;
  }
  // A run no longer than fresh_within gets a window starting at 0, which avoids a subtraction
  // below zero. With an end at 10 s and fresh_within of 3 s, output and angles must date from 7 s
  // or later.
  Cycles window = o.ended_at > e.fresh_within ? o.ended_at - e.fresh_within : 0;
  if (!s.any_output()) return {Class::Hang, "no serial output at all"};
  if (s.last_output_at() < window) return {Class::Hang, "no serial output since " + seconds(s.last_output_at())};
  if (!s.fresh_angles() || s.fresh_at() < window) {
    std::string what = !s.fresh_angles() ? (s.angle_lines() ? "no fresh angles" : "no angles printed")
                                         : "angles stale since " + seconds(s.fresh_at());
    if (!s.stale_notice().empty()) return {Class::VisibleFailure, what + "; the firmware says: " + s.stale_notice()};
    return {Class::SilentStale, what + " (reads keep failing) and nothing says so"};
  }
  if (!o.failed_steps.empty()) {
    std::size_t more = o.failed_steps.size() - 1;
    return {Class::WrongResult,
            o.failed_steps.front() + (more ? " (and " + std::to_string(more) + " more failed steps)" : "")};
  }
  const Attitude& got = *s.fresh_angles();
  double err = attitude_error(got, e.truth);
  std::string shown = attitude_text(got) + " pitch/roll/yaw";
  // A NaN error fails this comparison, so unreadable angles end up as a wrong result.
  if (err <= e.tolerance_deg) return {Class::Correct, shown};
  char off[64];
  std::snprintf(off, sizeof off, "%.2f", err);
  return {Class::WrongResult, shown + ", truth " + attitude_text(e.truth) + " (off by " + off + " deg)"};
}

}  // namespace kestrel::sim::campaign
