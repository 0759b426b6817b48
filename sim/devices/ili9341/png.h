// Small PNG reader and writer for screenshots and golden-image comparisons.
// Pixels are RGB565 words (red in bits 15..11); files are 8-bit RGB. A 5- or
// 6-bit channel is widened by bit replication, so a file written here reads
// back to exactly the same RGB565 values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrel::sim {

struct Rgb565Image {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<std::uint16_t> pixels;  // row-major, width * height

  std::uint16_t at(unsigned x, unsigned y) const { return pixels[y * width + x]; }
};

// Writes `pixels` (width * height, row-major) as an 8-bit RGB PNG. The file
// is written beside `path` under a temporary name and renamed over `path`
// only once complete, so a failed write leaves whatever was at `path`
// untouched. Throws std::runtime_error naming the path and the cause.
void write_png_rgb565(const std::string& path, unsigned width, unsigned height,
                      const std::vector<std::uint16_t>& pixels);

// Largest side read_png_rgb565 decodes by default: eight times the panel's.
constexpr unsigned kPngMaxSide = 2048;

struct PngSize {
  unsigned width = 0;
  unsigned height = 0;
};

// Width and height as the file's header states them, without decoding any
// pixels. Throws std::runtime_error for a file that is not a PNG.
PngSize read_png_size(const std::string& path);

// Reads any PNG (grey, palette, RGB, with or without alpha, 8 or 16 bits,
// interlaced or not; alpha is composed onto black) into RGB565 by truncating
// each channel. A header that claims more than max_width x max_height is
// refused before anything is decoded, and what libpng may allocate for a
// chunk is bounded, so a hostile file costs no more memory than an honest
// one. Throws std::runtime_error naming the path and the cause for a
// missing, malformed or oversized file.
Rgb565Image read_png_rgb565(const std::string& path, unsigned max_width = kPngMaxSide,
                            unsigned max_height = kPngMaxSide);

// Number of pixels that differ between two images of the same size; throws
// std::invalid_argument when the sizes differ.
std::size_t count_differing_pixels(const Rgb565Image& a, const Rgb565Image& b);

// 8-bit channels of an RGB565 word.
inline void rgb565_to_rgb888(std::uint16_t v, std::uint8_t& r, std::uint8_t& g, std::uint8_t& b) {
  unsigned r5 = v >> 11, g6 = (v >> 5) & 0x3F, b5 = v & 0x1F;
  r = static_cast<std::uint8_t>((r5 << 3) | (r5 >> 2));
  g = static_cast<std::uint8_t>((g6 << 2) | (g6 >> 4));
  b = static_cast<std::uint8_t>((b5 << 3) | (b5 >> 2));
}

inline std::uint16_t rgb888_to_rgb565(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return static_cast<std::uint16_t>(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
}

}  // namespace kestrel::sim
