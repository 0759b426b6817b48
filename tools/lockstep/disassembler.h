// Thumb disassembly for divergence reports (capstone).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrel::lockstep {

class Disassembler {
 public:
  Disassembler();
  ~Disassembler();
  Disassembler(const Disassembler&) = delete;
  Disassembler& operator=(const Disassembler&) = delete;

  struct Line {
    std::size_t size = 0;  // 0: capstone does not know the encoding
    std::string text;      // "adds r0, #1", or ".inst 0x..." when unknown
  };
  // The one instruction at the start of `bytes`.
  Line one(const std::uint8_t* bytes, std::size_t available, std::uint32_t address) const;

 private:
  std::size_t handle_ = 0;
};

}  // namespace kestrel::lockstep
