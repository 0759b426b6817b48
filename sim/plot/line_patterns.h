// How the firmware words the lines a plot is read from. The angle pattern
// is kestrel-campaign's too (its SerialPatterns::angles starts from it).
#pragma once

#include <string>

namespace kestrel::sim::plot {

// How the firmware words its lines: regular expressions (ECMAScript) searched
// in each line of output, trimmed of blanks and CR and decoded from GBK. The
// angle pattern is the one kestrel-campaign reads angles with (a campaign's
// `serial: angles` and kestrel-sim's --plot-angles change it); capture groups
// 1, 2, 3 are pitch, roll and yaw, and a group that did not match or is not a
// number reads as NaN. Lines matching `routine` are the main loop's
// every-pass chatter (the read's result and the raw sensor values), not
// messages worth a mark.
constexpr const char* kAnglePattern = "^Pitch is:([^,]*)(?:,Roll is:([^,]*))?(?:,Yaw is:(.*))?";
constexpr const char* kRoutinePattern = "^ID is |^Read_DMP Return is |^陀螺仪：|^加速度：";
struct LinePatterns {
  std::string angles = kAnglePattern;
  std::string routine = kRoutinePattern;
};
}  // namespace kestrel::sim::plot
