#include "tools/fontlib/unifont.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kestrel::sim::tools {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::vector<std::uint8_t> pack_rows(const Bitmap& b) {
  if (b.width % 8 != 0) throw std::invalid_argument("bitmap width " + std::to_string(b.width) + " is not a multiple of 8");
  std::vector<std::uint8_t> out;
  out.reserve(b.width / 8 * b.height);
  for (unsigned y = 0; y < b.height; ++y)
    for (unsigned x0 = 0; x0 < b.width; x0 += 8) {
      std::uint8_t byte = 0;
      for (unsigned i = 0; i < 8; ++i)
        if (b.at(x0 + i, y)) byte |= static_cast<std::uint8_t>(0x80 >> i);
      out.push_back(byte);
    }
  return out;
}

UnifontHex UnifontHex::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open Unifont file " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  return parse(ss.str(), path);
}

UnifontHex UnifontHex::parse(const std::string& text, const std::string& name) {
  UnifontHex font;
  std::istringstream in(text);
  std::string line;
  unsigned line_no = 0;
  while (std::getline(in, line)) {
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    auto fail = [&](const std::string& why) {
      throw std::runtime_error(name + ":" + std::to_string(line_no) + ": " + why);
    };
    auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0 || colon > 6) fail("expected CODE:BITS");
    char32_t cp = 0;
    for (std::size_t i = 0; i < colon; ++i) {
      int d = hex_digit(line[i]);
      if (d < 0) fail("bad code point '" + line.substr(0, colon) + "'");
      cp = cp * 16 + static_cast<char32_t>(d);
    }
    std::string bits = line.substr(colon + 1);
    unsigned width = 0;
    if (bits.size() == 32)
      width = 8;
    else if (bits.size() == 64)
      width = 16;
    else
      fail("glyph of " + std::to_string(bits.size()) + " hex digits; expected 32 or 64");
    Bitmap b(width, 16);
    unsigned bytes_per_row = width / 8;
    for (unsigned y = 0; y < 16; ++y)
      for (unsigned k = 0; k < bytes_per_row; ++k) {
        std::size_t pos = (y * bytes_per_row + k) * 2;
        int hi = hex_digit(bits[pos]), lo = hex_digit(bits[pos + 1]);
        if (hi < 0 || lo < 0) fail("bad hex digit in glyph bits");
        unsigned byte = static_cast<unsigned>(hi * 16 + lo);
        for (unsigned i = 0; i < 8; ++i) b.at(k * 8 + i, y) = (byte >> (7 - i)) & 1;
      }
    font.glyphs_[cp] = std::move(b);
  }
  if (font.glyphs_.empty()) throw std::runtime_error(name + ": no glyphs found");
  return font;
}

const Bitmap* UnifontHex::find(char32_t code_point) const {
  auto it = glyphs_.find(code_point);
  return it == glyphs_.end() ? nullptr : &it->second;
}

}  // namespace kestrel::sim::tools
