// Campaign files: one base scenario run many times, each case with its own
// fault or setting, every case judged against the scenario's truth.
//
//   name: startup-nack
//   scenario: ../demo.yaml          # a scenario file (from this file's folder)
//                                   # or an inline scenario mapping
//   time: 20s                       # board time of each case
//   faults:                         # fault templates; each case adds one
//     - { kind: nack_address, transfer: { from: 1, to: 1050 } }
//     - { kind: nack_data, transfer: [812, 859], byte: { from: 0, to: 2 } }
//     - { kind: sda_stuck_low, at: { from: 1s, to: 9s, step: 500ms } }
//   vary:                           # scenario settings swept for every fault
//     sensor.noise.seed: { from: 1, to: 20 }
//   truth:
//     attitude: { pitch: 20, roll: -10, yaw: 30 }  # default: the scenario's
//                                   # attitude at the end of the case
//     tolerance_deg: 0.5            # printed angles this close are correct
//     settle: 500ms                 # judged from this long after the board
//                                   # last moves (motion or tap)
//   fresh_within: 1s                # the angles must have been refreshed and
//                                   # the serial line must have moved within
//                                   # this last stretch of each case
//
// A value in a template or under `vary` is either fixed (a scalar or a
// mapping), a list of values (one case each), or a range { from, to, step }
// with both ends included: whole numbers (step 1 by default) or durations
// (step required). Several swept keys give every combination, the first key
// outermost; `vary` multiplies the fault cases, faults outermost. Without
// `faults` there is one case without a fault per `vary` combination; an empty
// list under `faults` or `vary` is refused. `vary` sets scenario settings,
// not `faults` or `steps`. Every case carries out the base scenario's steps
// as kestrel-sim does (sim/run/scenario_run.h), and a failed step counts in
// its class (classify.h); a step that takes a screenshot is refused, as the
// cases run side by side. At most kMaxCases cases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sim/base/clock.h"
#include "sim/plot/line_patterns.h"
#include "sim/world/scenario.h"

namespace kestrel::sim::campaign {

// Bad campaign file or bad report: the message says where and what.
class CampaignError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Degrees, as the firmware prints them.
struct Attitude {
  double pitch = 0, roll = 0, yaw = 0;
};

struct TruthSettings {
  std::optional<Attitude> attitude;  // fixed truth instead of the scenario's
  double tolerance_deg = 0.5;
  Cycles settle = cycles_from_ms(500);
};

struct Case {
  std::size_t index = 0;  // position in the campaign, from 0
  std::string label;      // "nack_address transfer=812", the swept values
  std::string fault;      // the added fault as flow YAML, empty for none
  std::string scenario_text;  // the whole case scenario as YAML
  Scenario scenario;
};

// What a case is judged against.
struct Expectation {
  Attitude truth;
  Cycles still_from = 0;  // the board is still (settled) from here on
  double tolerance_deg = 0.5;
  Cycles end = 0;            // board time the case runs to
  Cycles fresh_within = 0;   // last stretch in which angles must be fresh
};

// More cases than this is a typing error, not a campaign: at 20 s of board
// time each, it is days of host time on one machine.
constexpr std::size_t kMaxCases = 100'000;
// A campaign file, and the scenario file it names, are read up to this size.
constexpr std::uintmax_t kMaxCampaignBytes = 1u << 20;

// A campaign holds its fault cases and its settings apart and makes a case
// (fault x setting) only when asked, so that its memory grows with the sum
// of the two, not their product, and listing or running N cases costs time
// in proportion to N.
// How the firmware words the lines a case is classified on: regular
// expressions (ECMAScript) searched in each line of serial output, trimmed of
// blanks and CR and decoded from GBK. The defaults are this firmware's
// wording (see classify.h); a firmware that words its lines otherwise gives
// its own in the campaign file's `serial` mapping.
struct SerialPatterns {
  // An angle line; capture groups 1, 2, 3 are pitch, roll and yaw (a group
  // that did not match, or is not a number, reads as NaN).
  std::string angles = plot::kAnglePattern;  // "^Pitch is:([^,]*)(?:,Roll is:([^,]*))?(?:,Yaw is:(.*))?"
  // A line saying a read succeeded: the next angle line shows fresh angles.
  std::string fresh = "^ID is |^Read_DMP Return is 0$";
  // Fresh markers at the start that follow no read (this firmware prints
  // "ID is" once before its loop's first read).
  unsigned fresh_skip = 1;
  // A line saying the firmware gave up on the sensor: a visible failure.
  std::string failure = "没有检测到MPU6050传感器";
  // A notice that the angles on show are old, standing until a line that
  // withdraws it: without one, stale angles are a silent failure.
  std::string stale = "^(DMP_Init failed|no fresh angles|sensor restart failed)";
  std::string fresh_again = "^fresh angles again$";
};

class Campaign {
 public:
  std::string name;
  std::string origin;  // file it came from, or a name for text
  Cycles time = 0;     // board time of each case
  Cycles fresh_within = cycles_from_ms(1000);
  TruthSettings truth;
  SerialPatterns serial;
  // Digest (16 hex digits) of the campaign file and of the scenario file it
  // names: a report names the campaign it belongs to by it.
  std::string digest;

  std::size_t size() const { return faults_.size() * settings_.size(); }
  // Case `index` (< size()) with its scenario; safe to call from several
  // threads at once.
  Case at(std::size_t index) const;
  std::string label(std::size_t index) const;
  const Expectation& expectation(std::size_t index) const { return expectations_[index % settings_.size()]; }

 private:
  friend Campaign read_campaign_text(const std::string&, const std::string&, const std::string&);
  struct FaultCase {
    std::string flow;  // the fault as flow YAML, empty for none
    std::string label;
  };
  struct Setting {
    std::vector<std::pair<std::string, std::string>> values;  // dotted key, value as flow YAML
    std::string label;
  };
  std::string base_text_;  // the base scenario without steps, as YAML
  std::vector<FaultCase> faults_;
  std::vector<Setting> settings_;
  std::vector<Expectation> expectations_;  // by setting: faults do not move the board
};

// Reads a campaign file (a regular file of at most kMaxCampaignBytes);
// relative scenario paths are taken from its folder.
Campaign load_campaign(const std::string& path);
// The same from text; `base_dir` resolves a scenario given as a path.
Campaign parse_campaign(const std::string& text, const std::string& origin, const std::string& base_dir = ".");

inline Expectation expectation_for(const Campaign& campaign, const Case& c) { return campaign.expectation(c.index); }

// A slice of a campaign for one of N machines: the cases whose index is
// `index` modulo `count`, so neighbouring (similar) cases are spread evenly.
struct Shard {
  unsigned index = 0;
  unsigned count = 1;
  bool holds(std::size_t case_index) const { return case_index % count == index; }
  std::string text() const { return std::to_string(index) + "/" + std::to_string(count); }
};
// "i/N" with 0 <= i < N; nothing for anything else.
std::optional<Shard> parse_shard(const std::string& text);

// A stable 64-bit digest (FNV-1a) as 16 hex digits: ties reports to the
// campaign and the firmware they came from.
std::string digest(const std::string& bytes);

}  // namespace kestrel::sim::campaign
