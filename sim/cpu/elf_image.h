// Loading of the firmware ELF: the bytes to place in the chip's memories
// and the symbol table for fault reports and by-symbol access in tests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/cpu/source_lines.h"

namespace kestrel::sim {

class ElfError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ElfSegment {
  std::uint32_t load_address;  // where the bytes live at reset (LMA)
  std::vector<std::uint8_t> bytes;
};

struct ElfSymbol {
  std::string name;
  std::uint32_t address;  // Thumb bit cleared for functions; data at its exact address
  std::uint32_t size;
  bool function;
};

class ElfImage {
 public:
  // Reads a 32-bit little-endian ARM executable. Throws ElfError naming the
  // file and the problem for a missing, truncated or non-ARM file.
  static ElfImage load(const std::string& path);

  const std::string& path() const { return path_; }
  std::uint32_t entry() const { return entry_; }
  const std::vector<ElfSegment>& segments() const { return segments_; }

  std::optional<ElfSymbol> symbol(const std::string& name) const;
  // Address of a symbol; throws ElfError when the image does not define it.
  std::uint32_t address_of(const std::string& name) const;
  // "Sys_ms+0x12" for an address inside a known function or object.
  std::string describe(std::uint32_t address) const;
  std::vector<ElfSymbol> functions() const;
  // File, line and function of a code address, from the debug information.
  std::optional<SourcePosition> source_at(std::uint32_t address) const {
    return lines_ ? lines_->at(address) : std::nullopt;
  }
  // The loaded bytes at an address (fewer when the range leaves the segments).
  std::vector<std::uint8_t> bytes_at(std::uint32_t address, std::uint32_t size) const;

 private:
  std::string path_;
  std::uint32_t entry_ = 0;
  std::vector<ElfSegment> segments_;
  std::map<std::string, ElfSymbol> by_name_;
  std::map<std::uint32_t, ElfSymbol> by_address_;
  std::shared_ptr<const SourceLines> lines_;
};

}  // namespace kestrel::sim
