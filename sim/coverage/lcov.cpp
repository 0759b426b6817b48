#include "sim/coverage/lcov.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>
#include <stdexcept>

namespace kestrel::sim::coverage {

namespace {

struct FileRecord {
  std::vector<const CodeMap::Function*> functions;
  std::map<int, std::uint64_t> lines;                 // line -> count
  std::map<int, std::vector<std::uint32_t>> branches;  // line -> conditional instructions, by address
};

std::string test_name(const std::string& name) {
  std::string out = name;
  for (char& c : out)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') c = '_';
  return out;
}

}  // namespace

std::string lcov_tracefile(const CodeMap& map, const CoverageCounts& counts, const TracefileOptions& options) {
  if (counts.base != map.base || counts.size != map.size || counts.reached.size() != map.size / 2 ||
      counts.not_taken.size() != map.size / 2)
    throw std::invalid_argument("the coverage counts are not of this image's code");
  auto index = [&](std::uint32_t address) { return (address - map.base) / 2; };
  auto wanted = [&](const LineRef& at) { return options.all_sources || map.own[at.file]; };

  std::map<std::string, FileRecord> files;  // by path: the tracefile lists them in order
  auto record = [&](const LineRef& at) -> FileRecord& { return files[map.files[at.file]]; };
  for (const auto* starts : {&map.statements, &map.unmarked})
    for (const CodeMap::Statement& s : *starts) {
      if (!wanted(s.at)) continue;
      std::uint64_t& line = record(s.at).lines[s.at.line];
      line = std::max(line, counts.reached[index(s.address)]);
    }
  for (const CodeMap::Function& f : map.functions)
    if (wanted(f.at)) record(f.at).functions.push_back(&f);
  for (const CodeMap::Branch& b : map.branches)
    if (wanted(b.at)) record(b.at).branches[b.at.line].push_back(b.address);

  std::ostringstream out;
  for (const auto& [path, file] : files) {
    out << "TN:" << test_name(options.test_name) << "\nSF:" << path << "\n";
    unsigned hit = 0;
    for (const CodeMap::Function* f : file.functions) out << "FN:" << f->at.line << "," << f->name << "\n";
    for (const CodeMap::Function* f : file.functions) {
      std::uint64_t n = counts.reached[index(f->entry)];
      out << "FNDA:" << n << "," << f->name << "\n";
      hit += n > 0;
    }
    out << "FNF:" << file.functions.size() << "\nFNH:" << hit << "\n";
    unsigned found = 0;
    hit = 0;
    for (const auto& [line, addresses] : file.branches)
      for (std::size_t block = 0; block < addresses.size(); ++block) {
        std::size_t k = index(addresses[block]);
        std::uint64_t reached = counts.reached[k], not_taken = counts.not_taken[k];
        for (int branch = 0; branch < 2; ++branch) {
          out << "BRDA:" << line << "," << block << "," << branch << ",";
          if (reached == 0) {
            out << "-\n";
          } else {
            std::uint64_t n = branch == 0 ? reached - not_taken : not_taken;
            out << n << "\n";
            hit += n > 0;
          }
          ++found;
        }
      }
    out << "BRF:" << found << "\nBRH:" << hit << "\n";
    hit = 0;
    for (const auto& [line, n] : file.lines) {
      out << "DA:" << line << "," << n << "\n";
      hit += n > 0;
    }
    out << "LF:" << file.lines.size() << "\nLH:" << hit << "\nend_of_record\n";
  }
  return out.str();
}

}  // namespace kestrel::sim::coverage
