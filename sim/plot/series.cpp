/*
 * Turns a run's console output and fault list into a Series of printed angles, true angles, errors
 * and marks. Characters gather in line_ until a newline, when line_done() makes the line an angle
 * point, a message mark or nothing. Faults with a set time become marks at once; those tied to a
 * transfer wait until bus_record() has counted that far. Truth and error are filled in by
 * finish(), which needs the motion world.
 */
#include "sim/plot/series.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "sim/base/duration.h"
#include "sim/board/board.h"
#include "sim/devices/mpu6050/mpu6050.h"

namespace kestrel::sim::plot {

namespace {

// The truth curve: this many samples over the run, enough for a figure a
// few thousand pixels wide.
constexpr std::size_t kTruthSamples = 2000;

std::string fault_text(const Fault& f) {
  auto at = [](Cycles t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g s", seconds_from_cycles(t));
    return std::string(buf);
  };
  std::string transfer = " at transfer " + std::to_string(f.transfer);
  switch (f.kind) {
    case Fault::Kind::SensorAbsent: return "sensor absent";
    case Fault::Kind::NackAddress: return "address refused" + transfer;
    case Fault::Kind::NackData: return "data byte " + std::to_string(f.byte) + " refused" + transfer;
    case Fault::Kind::SdaStuckLow:
      if (f.transfer) return "SDA held low" + transfer;
      return "SDA held low" + (f.until == kNever ? std::string() : " until " + at(f.until));
    case Fault::Kind::SelfTestFailure: return "self-test failure";
    case Fault::Kind::FifoCorruption:
      return "FIFO corruption" + (f.until == kNever ? std::string() : " until " + at(f.until));
    case Fault::Kind::FlashErased: return "glyph flash erased";
    case Fault::Kind::FlashDead: return "glyph flash dies";
  }
  return "fault";
}

// A stuck SDA counts here only with a nonzero transfer; with 0 it is marked at its own start time.
bool at_transfer(const Fault& f) {
  return f.kind == Fault::Kind::NackAddress || f.kind == Fault::Kind::NackData ||
         (f.kind == Fault::Kind::SdaStuckLow && f.transfer);
}

}  // namespace

Angles true_angles(const MotionWorld& world, Cycles t) {
  world::Quat q = world.board_orientation(t);
  return {world::rad2deg(q.pitch()), world::rad2deg(q.roll()), world::rad2deg(q.yaw())};
}

// The shorter way round the circle, from -180 to 180: 179 against -179 is 358 apart, which comes
// out as -2.
double angle_difference(double a, double b) { return std::remainder(a - b, 360.0); }

AngleLineReader::AngleLineReader(const std::string& pattern) : angles_(pattern, std::regex::ECMAScript) {}

std::optional<Angles> AngleLineReader::read(const std::string& utf8_line) const {
  std::smatch m;
  if (!std::regex_search(utf8_line, m, angles_)) return std::nullopt;
  auto angle = [&](std::size_t g) {
    std::string text = g < m.size() && m[g].matched ? m[g].str() : "";
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // strtod skips leading blanks, but the whole text must be used up: " 1.5" gives 1.5, "1.5x"
    // gives NaN.
    return text.empty() || end != text.c_str() + text.size() ? std::numeric_limits<double>::quiet_NaN() : v;
  };
  return Angles{angle(1), angle(2), angle(3)};
}

const char* mark_kind_name(Mark::Kind kind) {
  switch (kind) {
    case Mark::Kind::Fault: return "fault";
    case Mark::Kind::Step: return "step";
    case Mark::Kind::Message: return "message";
  }
  return "mark";
}

Recorder::Recorder(const LinePatterns& patterns)
    : angles_(patterns.angles), routine_(patterns.routine, std::regex::ECMAScript) {}

void Recorder::feed_byte(std::uint8_t byte, Cycles at) {
  // A line feed is never the second byte of a GBK character, so it can be tested before decoding.
  if (byte == '\n')
    line_done(at);
  else
    line_ += gbk_.feed(byte);
}

// Every newline in one chunk gets the same time `at`; text after the last one waits in line_ for
// the next call.
void Recorder::feed_text(const std::string& utf8, Cycles at) {
  for (char ch : utf8) {
    if (ch == '\n')
      line_done(at);
    else
      line_.push_back(ch);
  }
}

// Lines are read as kestrel-campaign reads them: trimmed of blanks and CR
// (no GBK code holds those bytes, so trimming before or after decoding is
// the same).
void Recorder::line_done(Cycles at) {
  std::size_t b = line_.find_first_not_of(" \t\r");
  std::size_t e = line_.find_last_not_of(" \t\r");
  std::string text = b == std::string::npos ? std::string() : line_.substr(b, e - b + 1);
  line_.clear();
  if (text.empty()) return;
  // Angles are tried first, so a line that fits both patterns still becomes a point.
  if (std::optional<Angles> a = angles_.read(text)) {
    printed_.push_back({at, *a, {}, {}});
  } else if (!std::regex_search(text, routine_)) {
    marks_.push_back({Mark::Kind::Message, at, text});
  }
}

void Recorder::add_faults(const std::vector<Fault>& faults) {
  for (const Fault& f : faults) {
    if (at_transfer(f))
      transfer_faults_.push_back(f);
    else
      marks_.push_back({Mark::Kind::Fault, f.at, fault_text(f),
                        f.until != kNever && f.until > f.at ? std::optional<Cycles>(f.until) : std::nullopt});
  }
}

void Recorder::bus_record(const BusRecord& r) {
  switch (r.kind) {
    case BusRecord::Kind::Start:
      after_start_ = true;
      return;
    case BusRecord::Kind::Address:
      // The shift drops the read/write bit, so reads and writes both count as transfers. An
      // address not directly after a start is passed over.
      if (after_start_ && (r.byte >> 1) == Mpu6050::kAddress) {
        ++transfers_;
        for (const Fault& f : transfer_faults_)
          if (f.transfer == transfers_) marks_.push_back({Mark::Kind::Fault, r.time, fault_text(f), std::nullopt});
      }
      after_start_ = false;
      return;
    default:
      after_start_ = false;
      return;
  }
}

void Recorder::watch_bus(Board& board) {
  // add_faults() has to come first, or there is nothing to watch for. A second call is ignored,
  // since a second hook would count each transfer twice.
  if (transfer_faults_.empty() || watching_bus_) return;
  watching_bus_ = true;
  TwoWireBus& bus = board.sensor_bus();
  // The earlier sink is captured before it is replaced and runs first, so an existing bus log
  // still gets each record.
  bus.set_log_sink([before = bus.log_sink(), this](const BusRecord& r) {
    if (before) before(r);
    bus_record(r);
  });
}

Series Recorder::finish(const MotionWorld& world, Cycles end, const std::string& title) const {
  Series s;
  s.title = title;
  s.end = end;
  s.printed = printed_;
  for (PrintedPoint& p : s.printed) {
    p.truth = true_angles(world, p.at);
    p.error = {angle_difference(p.printed.pitch, p.truth.pitch), angle_difference(p.printed.roll, p.truth.roll),
               angle_difference(p.printed.yaw, p.truth.yaw)};
  }
  std::size_t n = end ? kTruthSamples : 1;
  for (std::size_t i = 0; i <= n; ++i) {
    // i runs up to and including n, so the samples take in both ends: with end = 1000000, i = 1
    // gives 500 and i = 2000 gives 1000000. Working in double keeps end * i from overflowing.
    Cycles t = static_cast<Cycles>(static_cast<double>(end) * i / n);
    s.truth.push_back({t, true_angles(world, t)});
  }
  // Marks past the end never happened (a fault after the run's end).
  for (const Mark& m : marks_)
    if (m.at <= end) s.marks.push_back(m);
  // Marks at the same time keep the order in which they were added.
  std::stable_sort(s.marks.begin(), s.marks.end(), [](const Mark& a, const Mark& b) { return a.at < b.at; });
  return s;
}

std::string to_csv(const Series& s) {
  std::string out = "cycle,t_s,printed_pitch,printed_roll,printed_yaw,true_pitch,true_roll,true_yaw,"
                    "error_pitch,error_roll,error_yaw\n";
  char buf[512];
  for (const PrintedPoint& p : s.printed) {
    // 17 significant digits are enough to read each double back unchanged.
    std::snprintf(buf, sizeof buf, "%llu,%.9f,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g\n",
                  static_cast<unsigned long long>(p.at), seconds_from_cycles(p.at), p.printed.pitch, p.printed.roll,
                  p.printed.yaw, p.truth.pitch, p.truth.roll, p.truth.yaw, p.error.pitch, p.error.roll, p.error.yaw);
    out += buf;
  }
  return out;
}

}  // namespace kestrel::sim::plot
