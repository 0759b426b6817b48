#include "sim/cli/serial_watch.h"

#include <algorithm>
#include <stdexcept>

namespace kestrel::sim {

std::size_t find_new(const std::string& haystack, const std::string& text, std::size_t from, std::size_t scanned) {
  std::size_t start = scanned >= text.size() ? scanned - text.size() + 1 : 0;
  return haystack.find(text, std::max(start, from));
}

void SerialWatch::add(Kind kind, bool regex, const std::string& text) {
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
  patterns_.push_back({kind, regex, text, std::nullopt});
  compiled_.push_back(std::move(compiled));
}

void SerialWatch::feed(const std::string& utf8, Cycles at) {
  std::size_t scanned = transcript_.size();
  transcript_ += utf8;
  for (auto& p : patterns_)
    if (!p.regex && !p.matched_at && find_new(transcript_, p.text, 0, scanned) != std::string::npos)
      p.matched_at = at;
  for (std::size_t nl = transcript_.find('\n', scanned); nl != std::string::npos;
       nl = transcript_.find('\n', line_start_)) {
    match_line(line_start_, nl, at);
    line_start_ = nl + 1;
  }
}

void SerialWatch::finish(Cycles at) {
  if (line_start_ < transcript_.size()) match_line(line_start_, transcript_.size(), at);
  line_start_ = transcript_.size();
}

void SerialWatch::match_line(std::size_t begin, std::size_t end, Cycles at) {
  if (end > begin && transcript_[end - 1] == '\r') --end;
  for (std::size_t i = 0; i < patterns_.size(); ++i) {
    Pattern& p = patterns_[i];
    if (!p.regex || p.matched_at) continue;
    if (std::regex_search(transcript_.begin() + static_cast<std::ptrdiff_t>(begin),
                          transcript_.begin() + static_cast<std::ptrdiff_t>(end), *compiled_[i]))
      p.matched_at = at;
  }
}

bool SerialWatch::expects_anything() const {
  return std::any_of(patterns_.begin(), patterns_.end(), [](const Pattern& p) { return p.kind == Kind::Expect; });
}

bool SerialWatch::all_expected_seen() const {
  return std::all_of(patterns_.begin(), patterns_.end(),
                     [](const Pattern& p) { return p.kind != Kind::Expect || p.matched_at; });
}

const SerialWatch::Pattern* SerialWatch::forbidden_seen() const {
  const Pattern* first = nullptr;
  for (const auto& p : patterns_)
    if (p.kind == Kind::Forbid && p.matched_at && (!first || *p.matched_at < *first->matched_at)) first = &p;
  return first;
}

}  // namespace kestrel::sim
