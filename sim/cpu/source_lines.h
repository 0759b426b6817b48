// Source positions of code addresses, read from an ELF's DWARF debug
// information with elfutils' libdw: file, line and function for fault
// reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct Dwarf;  // elfutils' libdw

namespace kestrel::sim {

struct SourcePosition {
  std::string file;      // as the compiler recorded it (usually an absolute path)
  int line = 0;
  std::string function;  // the innermost function (an inlined one included), if known

  // "file:line in function"
  std::string str() const;
};

class SourceLines {
 public:
  // An image without debug information (or an unreadable one) answers nothing.
  explicit SourceLines(const std::string& elf_path);
  ~SourceLines();
  SourceLines(const SourceLines&) = delete;
  SourceLines& operator=(const SourceLines&) = delete;

  bool available() const { return dwarf_ != nullptr; }
  std::optional<SourcePosition> at(std::uint32_t address) const;

 private:
  int fd_ = -1;
  ::Dwarf* dwarf_ = nullptr;
};

}  // namespace kestrel::sim
