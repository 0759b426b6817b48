// Reader for GNU Unifont's .hex format: one glyph per line, "CODE:BITS",
// CODE the code point in hex, BITS 32 hex digits (8 x 16 glyph, one byte per
// row) or 64 hex digits (16 x 16 glyph, two bytes per row), rows top first,
// most significant bit leftmost.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrel::sim::tools {

// A one-bit-per-pixel picture, one byte per pixel (0 or 1), row-major.
struct Bitmap {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<std::uint8_t> px;

  Bitmap() = default;
  Bitmap(unsigned w, unsigned h) : width(w), height(h), px(static_cast<std::size_t>(w) * h, 0) {}
  std::uint8_t at(unsigned x, unsigned y) const { return px[static_cast<std::size_t>(y) * width + x]; }
  std::uint8_t& at(unsigned x, unsigned y) { return px[static_cast<std::size_t>(y) * width + x]; }
};

// Packs a bitmap whose width is a multiple of 8 into bytes: rows top first,
// each row width/8 bytes, leftmost byte first, most significant bit leftmost.
std::vector<std::uint8_t> pack_rows(const Bitmap& b);

class UnifontHex {
 public:
  // Throws std::runtime_error naming the file and line for a missing file or
  // a malformed line.
  static UnifontHex load(const std::string& path);
  static UnifontHex parse(const std::string& text, const std::string& name = "<text>");

  // The glyph of a code point (8 or 16 pixels wide, 16 high), or nullptr.
  const Bitmap* find(char32_t code_point) const;
  std::size_t size() const { return glyphs_.size(); }

 private:
  std::unordered_map<char32_t, Bitmap> glyphs_;
};

}  // namespace kestrel::sim::tools
