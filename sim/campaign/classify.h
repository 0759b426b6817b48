// What a case's run showed, and its class.
//
// The firmware's main loop (firmware/User/main.cpp) prints, for ever:
//   "ID is 104"                  at the top of the loop: once at the start,
//                                then each time a read of the motion
//                                processor's FIFO (the loop condition)
//                                succeeded and updated the angles;
//   "Read_DMP Return is N"       after a failed loop-condition read, the code
//                                of a second read (0: it updated the angles);
//   "Pitch is:P,Roll is:R,Yaw is:Y"  the angles as they stand (they change
//                                only on a successful read; zeros before one).
// Without a sensor it prints its no-sensor message and main returns.
// When its angles are old it says so on its own line: "DMP_Init failed ..."
// (the motion processor never started), "no fresh angles for ..." or
// "sensor restart failed ..."; "fresh angles again" withdraws that notice.
//
// So a successful read is seen as an "ID is" line other than the first, or
// "Read_DMP Return is 0"; the next angle line shows fresh angles. That
// wording is the default of SerialPatterns (campaign.h); a campaign file can
// give another firmware's. The rules, first match wins:
//   firmware fault   the run ended in a fault (HardFault, lockup, stack
//                    breach) or hit a breakpoint;
//   hang             the firmware went idle for good, or the serial line was
//                    silent for the last `fresh_within` of the case;
//   visible failure  main returned (the no-sensor path), or no angle line with
//                    fresh angles in the last `fresh_within` while a notice
//                    that the angles are old stands (the console shows it);
//   silent stale     no fresh angles in the last `fresh_within` and no such
//                    notice: the angles on show look current but are not
//                    ("Read_DMP Return is 1" is no notice: a healthy run
//                    prints it in most passes);
//   wrong result     a step of the scenario failed (an expect_serial,
//                    expect_led, expect_pin or expect_value that did not
//                    hold, a wait_serial that timed out): the firmware showed
//                    something other than what the scenario says it must;
//   correct          the last fresh angles are within the tolerance of the
//                    truth (each angle; differences taken round the circle);
//   wrong result     fresh angles that are off (or not numbers).
#pragma once

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "sim/base/clock.h"
#include "sim/board/board.h"
#include "sim/campaign/campaign.h"

namespace kestrel::sim::campaign {

enum class Class { Correct, VisibleFailure, WrongResult, FirmwareFault, Hang, SilentStale };
constexpr int kClasses = 6;
// "correct", "visible_failure", ... (report keys) and "visible failure" (people).
const char* class_key(Class c);
const char* class_name(Class c);
std::optional<Class> class_from_key(const std::string& key);

// Reads the serial output of a run, character by character with the board
// time each one ended, and keeps what the classes are decided on.
class SerialScan {
 public:
  // Throws std::regex_error for a pattern that does not compile (the
  // campaign reader has checked them).
  explicit SerialScan(const SerialPatterns& patterns = {});
  void feed(std::uint8_t byte, Cycles at);

  bool any_output() const { return any_output_; }
  Cycles last_output_at() const { return last_output_at_; }
  bool no_sensor_message() const { return no_sensor_; }
  // Latest angle line printed after a successful read, and that read's time.
  const std::optional<Attitude>& fresh_angles() const { return fresh_angles_; }
  Cycles fresh_at() const { return fresh_at_; }
  unsigned angle_lines() const { return angle_lines_; }
  // The firmware's notice that its angles are old, while it stands (empty
  // when none was given or it was withdrawn).
  const std::string& stale_notice() const { return stale_notice_; }

 private:
  void line_done(Cycles at);

  std::regex angles_, fresh_, failure_, stale_, fresh_again_;
  unsigned fresh_skip_ = 0;
  std::string line_;
  bool any_output_ = false;
  Cycles last_output_at_ = 0;
  bool no_sensor_ = false;
  unsigned fresh_markers_ = 0;
  unsigned angle_lines_ = 0;
  std::optional<Cycles> success_at_;  // a successful read not yet shown
  std::optional<Attitude> fresh_angles_;
  Cycles fresh_at_ = 0;
  std::string stale_notice_;
};

// Everything a class is decided on: how the run ended and the scan.
struct Observation {
  RunEnd end = RunEnd::TimeLimit;
  Cycles ended_at = 0;
  std::string fault;  // first line of the fault report
  SerialScan serial;
  std::vector<std::string> failed_steps;  // what went wrong, one per failed step
};

struct Verdict {
  Class cls = Class::Correct;
  std::string detail;  // one line for people
};

Verdict classify(const Observation& o, const Expectation& e);

// Largest difference of two attitudes, each angle taken round the circle;
// NaN when an angle is not a number.
double attitude_error(const Attitude& a, const Attitude& b);
std::string attitude_text(const Attitude& a);  // "20.00/-10.00/30.00" pitch/roll/yaw

}  // namespace kestrel::sim::campaign
