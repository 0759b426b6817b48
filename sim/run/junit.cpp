/*
 * Builds the XML as one string from finished outcomes, with one pass to count verdicts and a
 * second to write the cases. The counts have to come first because they stand in the opening tags.
 * Names and messages go through xml_escape before they are put into attributes or text.
 */
#include "sim/run/junit.h"

#include <cstdio>

#include "sim/base/text_escape.h"

namespace kestrel::sim {

namespace {

std::string seconds(Cycles c) {
  char buf[32];
  // Six decimals keep microsecond resolution; snprintf cuts off what would not fit the buffer.
  std::snprintf(buf, sizeof buf, "%.6f", seconds_from_cycles(c));
  return buf;
}

}  // namespace


std::string junit_report(const std::string& suite, const std::vector<CheckOutcome>& outcomes, Cycles run_length,
                         const std::string& problem) {
  unsigned failures = 0, skipped = 0, errors = problem.empty() ? 0 : 1;
  for (const auto& o : outcomes) {
    failures += o.verdict == CheckOutcome::Verdict::Failed;
    skipped += o.verdict == CheckOutcome::Verdict::Skipped;
  }
  // A problem gets a test case of its own, so it counts as a test too: three outcomes and a
  // problem give tests 4 and errors 1.
  std::size_t tests = outcomes.size() + errors;
  std::string name = xml_escape(suite);
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x += "<testsuites name=\"kestrel-sim\" tests=\"" + std::to_string(tests) + "\" failures=\"" +
       std::to_string(failures) + "\" errors=\"" + std::to_string(errors) + "\" time=\"" + seconds(run_length) + "\">\n";
  x += "  <testsuite name=\"" + name + "\" tests=\"" + std::to_string(tests) + "\" failures=\"" +
       std::to_string(failures) + "\" errors=\"" + std::to_string(errors) + "\" skipped=\"" + std::to_string(skipped) +
       "\" time=\"" + seconds(run_length) + "\">\n";
  if (!problem.empty())
    x += "    <testcase name=\"run\" classname=\"" + name + "\" time=\"" + seconds(run_length) +
         "\">\n      <error type=\"run\" message=\"" + xml_escape(problem) + "\"/>\n    </testcase>\n";
  // An outcome without a time, such as a skipped step, is written with the run's length instead.
  for (const auto& o : outcomes) {
    x += "    <testcase name=\"" + xml_escape(o.name) + "\" classname=\"" + name + "\" time=\"" +
         seconds(o.at.value_or(run_length)) + "\"";
    std::string message = xml_escape(o.message);
    switch (o.verdict) {
      case CheckOutcome::Verdict::Passed:
        x += ">\n      <system-out>" + message + "</system-out>\n    </testcase>\n";
        break;
      case CheckOutcome::Verdict::Failed:
        x += ">\n      <failure type=\"check\" message=\"" + message + "\"/>\n    </testcase>\n";
        break;
      case CheckOutcome::Verdict::Skipped:
        x += ">\n      <skipped message=\"" + message + "\"/>\n    </testcase>\n";
        break;
    }
  }
  x += "  </testsuite>\n</testsuites>\n";
  return x;
}

}  // namespace kestrel::sim
