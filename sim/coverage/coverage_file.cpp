#include "sim/coverage/coverage_file.h"

#include <stdexcept>

#include "sim/base/output_file.h"

namespace kestrel::sim::coverage {

namespace {

CodeMap read_map(const std::string& option, const std::string& elf_path) {
  try {
    return CodeMap::of(elf_path);
  } catch (const CodeMapError& e) {
    throw std::runtime_error(option + ": " + e.what());
  }
}

}  // namespace

CoverageFile::CoverageFile(std::string option, std::string path, const std::string& elf_path,
                           TracefileOptions options)
    : option_(std::move(option)), path_(std::move(path)), map_(read_map(option_, elf_path)),
      options_(std::move(options)), counts_(counts_for(map_)) {
  check_output_path(option_, path_);
}

void CoverageFile::attach(CortexM3& cpu) {
  try {
    recorder_.emplace(cpu, map_);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument(option_ + ": only our own engine counts instructions (not --engine unicorn)");
  }
}

void CoverageFile::write() {
  if (recorder_) {
    add(counts_, recorder_->counts());
    recorder_.reset();
  }
  try {
    write_file_whole(path_, lcov_tracefile(map_, counts_, options_));
  } catch (const std::exception& e) {
    throw std::runtime_error(option_ + ": " + e.what());
  }
}

}  // namespace kestrel::sim::coverage
