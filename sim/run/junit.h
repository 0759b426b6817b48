// A JUnit XML report of a run, the form CI systems (Jenkins, GitLab, GitHub
// test reporters) show: one test suite, one test case per expectation and
// step. A case's `time` is the board time in seconds at which its verdict
// was reached (CI systems have no field for that; it is the closest), and
// its failure or skip carries the message; the suite's `time` is the board
// time the run lasted.
#pragma once

#include <string>
#include <vector>

#include "sim/base/clock.h"
#include "sim/run/scenario_run.h"

namespace kestrel::sim {

// `suite` names the suite (the scenario's name, or the firmware's file name);
// `problem` is a reason the run itself went wrong (a firmware fault, an
// output file that could not be written), reported as an error case, or empty.
std::string junit_report(const std::string& suite, const std::vector<CheckOutcome>& outcomes, Cycles run_length,
                         const std::string& problem = "");

}  // namespace kestrel::sim
