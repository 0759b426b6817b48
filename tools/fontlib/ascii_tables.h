// The firmware's three ASCII font tables, made from Unifont's 8 x 16 glyphs.
//
// Table layout (all three): 95 glyphs for the codes 0x20 .. 0x7E in code
// order; a glyph is Width * Height / 8 bytes, stored row by row, top row
// first, each row Width / 8 bytes, leftmost byte first, most significant
// bit leftmost, a set bit is ink.
//
//   8 x 16:  Unifont's glyph as drawn.
//   16 x 24: Unifont's glyph doubled with the EPX (Scale2x) rule, which keeps
//            diagonals smooth, then every fourth row dropped (32 -> 24), so
//            every source row keeps at least one row.
//   24 x 32: Unifont's glyph tripled with the Scale3x rule, then the last of
//            every three rows dropped (48 -> 32): two rows per source row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/fontlib/unifont.h"

namespace kestrel::sim::tools {

constexpr unsigned kFirstAscii = 0x20;
constexpr unsigned kLastAscii = 0x7E;
constexpr unsigned kAsciiGlyphs = kLastAscii - kFirstAscii + 1;  // 95

// Edge-preserving pixel-art magnification (EPX / Scale2x, Scale3x).
Bitmap scale2x(const Bitmap& in);
Bitmap scale3x(const Bitmap& in);
// Keeps output row o = source row floor(o * in.height / height).
Bitmap resample_rows(const Bitmap& in, unsigned height);

// One font's glyph: 8x16, 16x24 or 24x32. Throws std::invalid_argument for
// another size and std::runtime_error when Unifont lacks the character.
Bitmap ascii_glyph(const UnifontHex& font, unsigned code, unsigned width, unsigned height);
// A whole table, 95 glyphs.
std::vector<std::uint8_t> ascii_table(const UnifontHex& font, unsigned width, unsigned height);

// The generated C/C++ source that the firmware includes: the three arrays
// ASCII8x16_Table, ASCII16x24_Table and ASCII24x32_Table.
std::string generate_font_tables_source(const UnifontHex& font);

}  // namespace kestrel::sim::tools
