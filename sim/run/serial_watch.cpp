/*
 * Gathers console output into one transcript and records the board time at which each pattern
 * first matches. Every chunk passed to feed() is searched at once for plain texts, while regular
 * expressions wait for a complete line, or for finish() to offer the unfinished one. Patterns have
 * to be added before the output they should see, because text already searched is not gone over
 * again. Value checks work the other way round: they are only stored here, and check_value()
 * searches the recorded lines backwards when asked.
 */
#include "sim/run/serial_watch.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "sim/base/duration.h"

namespace kestrel::sim {

std::size_t find_new(const std::string& haystack, const std::string& text, std::size_t from, std::size_t scanned) {
  // A new match may begin in old text but must end in new text. With 10 characters scanned and a
  // 5-character text the search starts at 6, where a match would end on index 10, the first new
  // character. The text must not be empty.
  std::size_t start = scanned >= text.size() ? scanned - text.size() + 1 : 0;
  return haystack.find(text, std::max(start, from));
}

void SerialWatch::add(Kind kind, bool regex, const std::string& text, Cycles after) {
  const char* option = kind == Kind::Expect ? (regex ? "--expect-regex" : "--expect")
                                            : (regex ? "--forbid-regex" : "--forbid");
  if (text.empty()) throw std::invalid_argument(std::string(option) + ": the text is empty");
  std::optional<std::regex> compiled;
  if (regex) {
    try {
      compiled.emplace(text, std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
      throw std::invalid_argument(std::string(option) + ": '" + text + "' is not a regular expression: " + e.what());
    }
  }
  // Both vectors grow together, since match_line() uses one index for the two. Compiling comes
  // first, so a bad expression throws before either has changed.
  patterns_.push_back({kind, regex, text, std::nullopt, after});
  compiled_.push_back(std::move(compiled));
}

void SerialWatch::feed(const std::string& utf8, Cycles at) {
  // Taken before the append: this is the boundary between searched and new text.
  std::size_t scanned = transcript_.size();
  transcript_ += utf8;
  // A text completed before p.after is skipped for good, as the next search starts beyond it. All
  // matches within one chunk get the same time.
  for (auto& p : patterns_)
    if (!p.regex && !p.matched_at && at >= p.after && find_new(transcript_, p.text, 0, scanned) != std::string::npos)
      p.matched_at = at;
  // The pending line held no '\n' so far, so the first search can begin at the new text. Feeding
  // "a\nb\nc" completes two lines and leaves "c" pending.
  for (std::size_t nl = transcript_.find('\n', scanned); nl != std::string::npos;
       nl = transcript_.find('\n', line_start_)) {
    match_line(line_start_, nl, at);
    line_ends_.emplace_back(nl, at);
    line_start_ = nl + 1;
  }
}

void SerialWatch::finish(Cycles at) {
  if (line_start_ < transcript_.size()) match_line(line_start_, transcript_.size(), at);
  // Moving the start to the end keeps a second call from trying the same text again. No entry goes
  // into line_ends_, so check_value() does not see this line.
  line_start_ = transcript_.size();
}

void SerialWatch::match_line(std::size_t begin, std::size_t end, Cycles at) {
  // Without this, a pattern ending in '$' would fail on output with "\r\n" line ends.
  if (end > begin && transcript_[end - 1] == '\r') --end;
  for (std::size_t i = 0; i < patterns_.size(); ++i) {
    Pattern& p = patterns_[i];
    if (!p.regex || p.matched_at || at < p.after) continue;
    // Searching just this range lets '^' and '$' anchor at the line's own bounds.
    if (std::regex_search(transcript_.begin() + static_cast<std::ptrdiff_t>(begin),
                          transcript_.begin() + static_cast<std::ptrdiff_t>(end), *compiled_[i]))
      p.matched_at = at;
  }
}

void SerialWatch::add_value(const ExpectValue& check) {
  std::size_t groups = 0;
  try {
    // Compiled here only to reject a bad expression early and to count its groups; check_value()
    // compiles it again.
    groups = std::regex(check.regex, std::regex::ECMAScript).mark_count();
  } catch (const std::regex_error& e) {
    throw std::invalid_argument("--expect-value: '" + check.regex + "' is not a regular expression: " + e.what());
  }
  if (check.group && *check.group > groups)
    throw std::invalid_argument("--expect-value: '" + check.regex + "' has " + std::to_string(groups) +
                                " capture group(s), not " + std::to_string(*check.group));
  // Writing the test as !(within >= 0) also catches NaN, which fails every comparison.
  if (!std::isfinite(check.near) || !(check.within >= 0) || !std::isfinite(check.within))
    throw std::invalid_argument("--expect-value: the value and its tolerance are numbers, the tolerance not negative");
  values_.push_back(check);
}

void SerialWatch::add_values(const std::vector<std::string>& words) {
  const std::string usage = "expected REGEX VALUE TOLERANCE, e.g. 'Pitch is:(-?[0-9.]+)' 45 1";
  if (words.size() % 3 != 0)
    throw std::invalid_argument("--expect-value: " + usage + " (three values each time)");
  auto number = [&](const std::string& text) {
    std::size_t used = 0;
    double v = 0;
    try {
      // std::stod's two exceptions are both logic errors and leave `used` at 0. Trailing
      // characters are caught by length: "45x" uses 2 of 3 characters.
      v = std::stod(text, &used);
    } catch (const std::logic_error&) {
    }
    if (used == 0 || used != text.size())
      throw std::invalid_argument("--expect-value: '" + text + "' is not a number: " + usage);
    return v;
  };
  for (std::size_t i = 0; i + 2 < words.size(); i += 3)
    add_value({words[i], std::nullopt, number(words[i + 1]), number(words[i + 2])});
}

namespace {

std::string number_text(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

}  // namespace

SerialWatch::ValueVerdict SerialWatch::check_value(const ExpectValue& check) const {
  std::regex re(check.regex, std::regex::ECMAScript);
  // Without an explicit group the first capture is the value, or the whole match if the expression
  // captures nothing.
  std::size_t group = check.group ? *check.group : (re.mark_count() > 0 ? 1 : 0);
  std::string pattern = "'" + check.regex + "'";
  std::string wanted = number_text(check.near) + " within " + number_text(check.within);
  // The last completed line with a match, and its last match.
  std::size_t end = line_ends_.size();
  while (end > 0) {
    // Each line begins just after the '\n' before it: with line ends at 4 and 9, the second line
    // starts at 5. The first line starts at 0.
    std::size_t line_begin = end >= 2 ? line_ends_[end - 2].first + 1 : 0;
    std::size_t line_end = line_ends_[end - 1].first;
    if (line_end > line_begin && transcript_[line_end - 1] == '\r') --line_end;
    std::string line = transcript_.substr(line_begin, line_end - line_begin);
    std::smatch last;
    // The match refers into `line`, so `line` has to live as long as `last` is used.
    for (std::sregex_iterator it(line.begin(), line.end(), re), stop; it != stop; ++it) last = *it;
    if (last.empty()) {
      --end;
      continue;
    }
    std::string seen = "\"" + line + "\" (printed at " + format_time(line_ends_[end - 1].second) + ")";
    std::string text = last[group].str();
    // strtod sets errno on a range error but never clears it.
    errno = 0;
    char* parsed_end = nullptr;
    double value = std::strtod(text.c_str(), &parsed_end);
    if (text.empty() || parsed_end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(value))
      return {false, pattern + ": group " + std::to_string(group) + " of the last match, '" + text + "' in " + seen +
                         ", is not a number"};
    // Both bounds count: 45 within 1 accepts 44 and 46. A newest match that fails is final; older
    // lines are not consulted.
    if (std::fabs(value - check.near) <= check.within)
      return {true, pattern + ": " + text + " in " + seen + " is " + wanted};
    return {false, pattern + ": the last value, " + text + " in " + seen + ", is not " + wanted};
  }
  return {false, pattern + ": no line of serial output matched (" + wanted + " expected)"};
}

bool SerialWatch::expects_anything() const {
  return std::any_of(patterns_.begin(), patterns_.end(), [](const Pattern& p) { return p.kind == Kind::Expect; });
}

// Also true when nothing is expected, so callers need expects_anything() to tell the two cases
// apart.
bool SerialWatch::all_expected_seen() const {
  return std::all_of(patterns_.begin(), patterns_.end(),
                     [](const Pattern& p) { return p.kind != Kind::Expect || p.matched_at; });
}

// On equal times the pattern added first wins. The pointer leads into patterns_, so a later add()
// may invalidate it.
const SerialWatch::Pattern* SerialWatch::forbidden_seen() const {
  const Pattern* first = nullptr;
  for (const auto& p : patterns_)
    if (p.kind == Kind::Forbid && p.matched_at && (!first || *p.matched_at < *first->matched_at)) first = &p;
  return first;
}

}  // namespace kestrel::sim
