// The serial flash's 16 x 16 glyph store.
//
// Layout: the GB2312 94 x 94 grid from GlyphStore::kStart (sector 387,
// 0x183000). The code with first byte H and second byte L (both 0xA1 ..
// 0xFE) has glyph number (H - 0xA1) * 94 + (L - 0xA1) and its 32 bytes at
// kStart + number * 32: 16 rows of two bytes, top row first, the first byte
// the left 8 pixels, most significant bit leftmost, a set bit is ink.
//
// Contents: each code is mapped to Unicode with the system's GBK converter
// (glibc iconv) and drawn with Unifont's glyph for that code point. Unifont's
// 16-wide glyphs fill the cell; its 8-wide (half-width) glyphs are centred.
// A code with no character, or whose character Unifont does not draw, is
// blank (32 zero bytes).
//
// The image file is the flash from address 0: erased bytes (0xFF) up to the
// store, then the grid; nothing follows it (the rest of the part reads as
// erased).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tools/fontlib/unifont.h"

namespace kestrel::sim::tools {

struct GlyphStore {
  static constexpr std::uint32_t kStart = 387u * 4096u;  // 0x183000
  static constexpr unsigned kRows = 94;
  static constexpr unsigned kCells = 94;
  static constexpr unsigned kGlyphBytes = 32;
  static constexpr std::uint32_t kEnd = kStart + kRows * kCells * kGlyphBytes;

  // Flash address of a code's glyph; nullopt outside the grid.
  static std::optional<std::uint32_t> address_of(std::uint16_t code);
};

// Unicode code point of a two-byte GBK code, or nullopt when GBK assigns no
// character to it. Throws std::runtime_error when the system has no GBK
// converter.
std::optional<char32_t> gbk_to_unicode(std::uint16_t code);

// 32-byte cell for a code point (blank when Unifont has no glyph).
std::vector<std::uint8_t> glyph_cell(const UnifontHex& font, std::optional<char32_t> code_point);

struct GlyphImageStats {
  unsigned drawn = 0;          // codes with a character and a Unifont glyph
  unsigned no_character = 0;   // codes that GBK leaves unassigned
  unsigned no_glyph = 0;       // characters Unifont does not draw
};

// The whole image, kEnd bytes.
std::vector<std::uint8_t> build_glyph_image(const UnifontHex& font, GlyphImageStats* stats = nullptr);

}  // namespace kestrel::sim::tools
