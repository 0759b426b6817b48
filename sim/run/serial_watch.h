// Texts and regular expressions looked for in the console's output while it
// arrives, each with the board time it first matched, so that a run can end
// as soon as its answer is known.
//
// Matching is on the UTF-8 form of the console (the firmware speaks GBK). A
// text matches anywhere in the output, across lines, at the character that
// completes it. A regular expression (ECMAScript syntax) is matched against
// each line as it completes, without its line end, at the time of its '\n';
// the unfinished last line is tried when the run ends. Whole lines keep a
// pattern such as "Yaw is: -?[0-9]+" from matching half a number.
//
// A pattern may be given a board time before which a match does not count
// (--after): a value the firmware printed on its way to the expected one then
// cannot pass the check.
#pragma once

#include <cstddef>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "sim/base/clock.h"
#include "sim/world/scenario.h"

namespace kestrel::sim {

class SerialWatch {
 public:
  enum class Kind { Expect, Forbid };
  struct Pattern {
    Kind kind;
    bool regex;
    std::string text;                   // as given
    std::optional<Cycles> matched_at;   // board time of the first match
    Cycles after = 0;                   // matches completed before this do not count
  };

  // Throws std::invalid_argument for an empty text or a regular expression
  // that does not compile, naming it.
  void add(Kind kind, bool regex, const std::string& text, Cycles after = 0);

  // Console output decoded to UTF-8, whose last character arrived at `at`.
  void feed(const std::string& utf8, Cycles at);
  // The run ended at `at`: regular expressions try the unfinished last line.
  void finish(Cycles at);

  const std::vector<Pattern>& patterns() const { return patterns_; }
  bool expects_anything() const;
  bool all_expected_seen() const;
  // The forbidden pattern seen first, if any.
  const Pattern* forbidden_seen() const;
  // Everything fed so far.
  const std::string& transcript() const { return transcript_; }

  // Value checks made when the run ends (--expect-value), against the lines
  // completed by then. add_value throws std::invalid_argument like add().
  void add_value(const ExpectValue& check);
  // --expect-value's words: REGEX VALUE TOLERANCE, three at a time.
  void add_values(const std::vector<std::string>& words);
  const std::vector<ExpectValue>& values() const { return values_; }

  struct ValueVerdict {
    bool passed = false;
    std::string message;  // the value found and where, or why there is none
  };
  // `check` against the lines completed so far (the unfinished last line is
  // left out: it may hold half a number).
  ValueVerdict check_value(const ExpectValue& check) const;

 private:
  void match_line(std::size_t begin, std::size_t end, Cycles at);

  std::vector<ExpectValue> values_;
  // Where each completed line ends in the transcript (at its '\n') and when.
  std::vector<std::pair<std::size_t, Cycles>> line_ends_;
  std::vector<Pattern> patterns_;
  std::vector<std::optional<std::regex>> compiled_;  // per pattern, for regular expressions
  std::string transcript_;
  std::size_t line_start_ = 0;
};

// Where `text` first ends in `haystack` after a search that already covered
// everything before `scanned` found nothing: searches only what can complete
// a match from there, and never starts before `from`.
std::size_t find_new(const std::string& haystack, const std::string& text, std::size_t from, std::size_t scanned);

}  // namespace kestrel::sim
