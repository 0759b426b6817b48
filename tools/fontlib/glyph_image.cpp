#include "tools/fontlib/glyph_image.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kestrel::sim::tools {

std::optional<std::uint32_t> GlyphStore::address_of(std::uint16_t code) {
  unsigned hi = code >> 8, lo = code & 0xFF;
  if (hi < 0xA1 || hi > 0xFE || lo < 0xA1 || lo > 0xFE) return std::nullopt;
  return kStart + ((hi - 0xA1) * kCells + (lo - 0xA1)) * kGlyphBytes;
}

std::optional<char32_t> gbk_to_unicode(std::uint16_t code) {
  // One converter for the process; iconv keeps no state between calls for
  // a stateless encoding such as GBK, so reuse is safe.
  static iconv_t cd = [] {
    iconv_t c = iconv_open("UTF-32LE", "GBK");
    if (c == reinterpret_cast<iconv_t>(-1))
      throw std::runtime_error(std::string("no GBK converter in this system's iconv: ") + std::strerror(errno));
    return c;
  }();
  char in[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  unsigned char out[8] = {};
  char* inp = in;
  char* outp = reinterpret_cast<char*>(out);
  std::size_t in_left = 2, out_left = sizeof out;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  std::size_t r = iconv(cd, &inp, &in_left, &outp, &out_left);
  if (r == static_cast<std::size_t>(-1) || in_left != 0 || sizeof out - out_left != 4) return std::nullopt;
  char32_t cp = static_cast<char32_t>(out[0] | (out[1] << 8) | (out[2] << 16) | (static_cast<unsigned>(out[3]) << 24));
  // Private-use code points are user-defined areas, not characters.
  if (cp >= 0xE000 && cp <= 0xF8FF) return std::nullopt;
  return cp;
}

std::vector<std::uint8_t> glyph_cell(const UnifontHex& font, std::optional<char32_t> code_point) {
  Bitmap cell(16, 16);
  if (code_point) {
    if (const Bitmap* g = font.find(*code_point)) {
      unsigned dx = (16 - g->width) / 2;
      for (unsigned y = 0; y < 16; ++y)
        for (unsigned x = 0; x < g->width; ++x) cell.at(x + dx, y) = g->at(x, y);
    }
  }
  return pack_rows(cell);
}

std::vector<std::uint8_t> build_glyph_image(const UnifontHex& font, GlyphImageStats* stats) {
  std::vector<std::uint8_t> image(GlyphStore::kEnd, 0xFF);
  GlyphImageStats st;
  for (unsigned hi = 0xA1; hi <= 0xFE; ++hi)
    for (unsigned lo = 0xA1; lo <= 0xFE; ++lo) {
      auto code = static_cast<std::uint16_t>((hi << 8) | lo);
      auto cp = gbk_to_unicode(code);
      if (!cp)
        ++st.no_character;
      else if (!font.find(*cp))
        ++st.no_glyph;
      else
        ++st.drawn;
      auto cell = glyph_cell(font, cp);
      std::copy(cell.begin(), cell.end(), image.begin() + *GlyphStore::address_of(code));
    }
  if (stats) *stats = st;
  return image;
}

}  // namespace kestrel::sim::tools
