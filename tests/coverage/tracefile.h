// An lcov tracefile read back for the tests, and the line of a source text.
// A file listed again (lcov -a keeps one record per test name) adds to the
// counts read before, as genhtml adds them up.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kestrel::test {

struct TracefileRecord {
  std::map<int, std::uint64_t> lines;                                  // DA
  std::map<std::string, std::uint64_t> functions;                      // FNDA
  // BRDA by line, then block and branch; nothing for "-".
  std::map<int, std::map<std::pair<int, int>, std::optional<std::uint64_t>>> branches;
};

struct Tracefile {
  std::map<std::string, TracefileRecord> files;

  // Counts of a line, a function or a line's branches; a line or function
  // the file does not list fails the test that asks (it throws).
  std::uint64_t line(const std::string& file, int n) const { return files.at(file).lines.at(n); }
  std::uint64_t function(const std::string& file, const std::string& name) const {
    return files.at(file).functions.at(name);
  }
  // A line's branches in the order of their blocks and branches.
  std::vector<std::optional<std::uint64_t>> branches(const std::string& file, int n) const {
    std::vector<std::optional<std::uint64_t>> out;
    const auto& b = files.at(file).branches;
    if (auto it = b.find(n); it != b.end())
      for (const auto& [where, count] : it->second) out.push_back(count);
    return out;
  }
};

inline Tracefile parse_tracefile(const std::string& text) {
  Tracefile t;
  TracefileRecord* file = nullptr;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto field = [&](const char* tag) { return line.rfind(tag, 0) == 0 ? line.substr(std::string(tag).size()) : ""; };
    if (auto sf = field("SF:"); !sf.empty()) {
      file = &t.files[sf];
    } else if (auto da = field("DA:"); !da.empty() && file) {
      file->lines[std::stoi(da)] += std::stoull(da.substr(da.find(',') + 1));
    } else if (auto fnda = field("FNDA:"); !fnda.empty() && file) {
      std::size_t comma = fnda.find(',');
      file->functions[fnda.substr(comma + 1)] += std::stoull(fnda.substr(0, comma));
    } else if (auto brda = field("BRDA:"); !brda.empty() && file) {
      // line,block,branch,taken
      std::size_t c1 = brda.find(','), c2 = brda.find(',', c1 + 1), c3 = brda.find(',', c2 + 1);
      std::string taken = brda.substr(c3 + 1);
      auto& count = file->branches[std::stoi(brda)][{std::stoi(brda.substr(c1 + 1)), std::stoi(brda.substr(c2 + 1))}];
      if (taken != "-") count = count.value_or(0) + std::stoull(taken);
    }
  }
  return t;
}

// The number of the first line of `path` that holds `text`.
inline int line_of(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n)
    if (line.find(text) != std::string::npos) return n;
  throw std::runtime_error(path + " has no line with " + text);
}

}  // namespace kestrel::test
