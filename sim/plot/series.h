// What a plot of a run shows, as data: the angles the firmware printed (read
// from its serial angle lines) with the board's true attitude at the moment
// each line ended, the true attitude over the whole run, and marks at fault
// times, scenario steps and the firmware's other messages.
//
// A Recorder is fed the run's serial output as it happens, with board times,
// by whichever front end runs the board (the command line, a campaign case,
// the live page, the Python module); finish() joins it with the motion world.
#pragma once

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "sim/base/clock.h"
#include "sim/devices/board_io/serial_console.h"
#include "sim/devices/twowire/twowire_bus.h"
#include "sim/plot/line_patterns.h"
#include "sim/world/motion_world.h"

namespace kestrel::sim {
class Board;
}

namespace kestrel::sim::plot {

// Degrees, as the firmware prints them.
struct Angles {
  double pitch = 0, roll = 0, yaw = 0;
};

// The board's true attitude at `t`, in the firmware's angles (degrees).
Angles true_angles(const MotionWorld& world, Cycles t);
// a - b in degrees, the short way round (NaN when either is NaN).
double angle_difference(double a, double b);

// Reads the three angles of an angle line; nothing for another line.
class AngleLineReader {
 public:
  // Throws std::regex_error for a pattern that does not compile.
  explicit AngleLineReader(const std::string& pattern = kAnglePattern);
  std::optional<Angles> read(const std::string& utf8_line) const;

 private:
  std::regex angles_;
};

struct PrintedPoint {
  Cycles at = 0;    // board time the line's last character ended
  Angles printed;   // NaN where the line held no number
  Angles truth;     // the true attitude then
  Angles error;     // printed - truth, the short way round
};

struct TruePoint {
  Cycles at = 0;
  Angles truth;
};

struct Mark {
  enum class Kind { Fault, Step, Message };
  Kind kind = Kind::Message;
  Cycles at = 0;
  std::string text;  // UTF-8, as shown (a firmware line, a step, a fault)
  std::optional<Cycles> until;  // a fault that ends: where it ends
};
const char* mark_kind_name(Mark::Kind kind);  // "fault", "step", "message"

struct Series {
  std::string title;  // the scenario's name, or what ran
  Cycles end = 0;     // board time the run reached
  std::vector<PrintedPoint> printed;
  std::vector<TruePoint> truth;  // the true attitude sampled evenly over the run
  std::vector<Mark> marks;       // in time order
};

class Recorder {
 public:
  // Throws std::regex_error for a pattern that does not compile.
  explicit Recorder(const LinePatterns& patterns = {});

  // Serial output as it arrives: a raw byte (GBK), or text already decoded
  // to UTF-8, and the board time its last byte ended.
  void feed_byte(std::uint8_t byte, Cycles at);
  void feed_text(const std::string& utf8, Cycles at);

  // Faults of the scenario: those at a time are marked there; those at a
  // bus transfer are marked when the transfer starts, which bus_record
  // finds in the bus's records (see watch_bus).
  void add_faults(const std::vector<Fault>& faults);
  void bus_record(const BusRecord& r);
  // Hands the board's bus records to bus_record, after whatever sink the bus
  // had; only when a fault is at a bus transfer (nothing costs otherwise),
  // and once (call it again after adding faults).
  void watch_bus(Board& board);

  void add_mark(Mark mark) { marks_.push_back(std::move(mark)); }

  // The series so far: printed angles against `world`'s truth, the truth
  // sampled over [0, end], the marks in time order.
  Series finish(const MotionWorld& world, Cycles end, const std::string& title) const;

  // Angle lines read so far.
  const std::vector<PrintedPoint>& printed() const { return printed_; }

 private:
  void line_done(Cycles at);

  AngleLineReader angles_;
  std::regex routine_;
  GbkDecoder gbk_;
  std::string line_;  // UTF-8
  std::vector<PrintedPoint> printed_;  // truth filled in by finish()
  std::vector<Mark> marks_;
  // Faults at a transfer not yet reached, and the sensor's transfers so far
  // (counted as the bus counts them: a START and an address byte naming the
  // sensor; a repeated start continues the transfer).
  std::vector<Fault> transfer_faults_;
  std::uint64_t transfers_ = 0;
  bool after_start_ = false;
  bool watching_bus_ = false;
};

// One line per printed point: the board cycle and second it ended, the
// printed, true and error angles (what a figure is drawn from, for people
// and scripts that want the numbers).
std::string to_csv(const Series& s);

}  // namespace kestrel::sim::plot
