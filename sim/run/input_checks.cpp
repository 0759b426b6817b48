/*
 * Checks a port number, a golden image and a glyph image's size, and reports in three ways: an
 * empty optional, an exception, or a sentence for the user. The functions share no state and need
 * no order of calls.
 */
#include "sim/run/input_checks.h"

#include <stdexcept>

#include "sim/base/input_file.h"
#include "sim/devices/ili9341/png.h"

namespace kestrel::sim {

std::optional<std::uint16_t> parse_port(const std::string& text) {
  // Five digits at most keep value within 99999, so the sum cannot overflow. Leading zeros pass:
  // 00080 gives 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + unsigned(c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}


void check_golden(const std::string& path) {
  check_input_file(path, "golden image", kMaxGoldenBytes);
  PngSize size = read_png_size(path);
  if (size.width != kPanelWidth || size.height != kPanelHeight)
    throw std::runtime_error(path + ": the golden image is " + std::to_string(size.width) + " x " +
                             std::to_string(size.height) + ", the screen " + std::to_string(kPanelWidth) + " x " +
                             std::to_string(kPanelHeight));
}

std::string glyph_coverage(const std::string& path, std::uintmax_t bytes) {
  constexpr std::uintmax_t kStart = 0x183000, kGlyphBytes = 32, kGlyphs = 94 * 94;
  constexpr std::uintmax_t kEnd = kStart + kGlyphs * kGlyphBytes;
  if (bytes >= kEnd) return "";
  std::string size = std::to_string(bytes) + " bytes";
  // This case comes before the subtraction below, which is unsigned and would wrap for a file
  // shorter than kStart.
  if (bytes <= kStart)
    return "the glyph image " + path + " holds " + size + " and ends before the glyph store at 0x183000: every " +
           "Chinese glyph reads as erased flash and draws as a solid block";
  // A glyph cut off partway is not counted: 100 bytes past kStart hold 3 whole glyphs of 32 bytes.
  std::uintmax_t whole = (bytes - kStart) / kGlyphBytes;
  return "the glyph image " + path + " holds " + size + ": it covers " + std::to_string(whole) + " of the " +
         std::to_string(kGlyphs) + " glyphs of the store at 0x183000; the rest read as erased flash and draw as " +
         "solid blocks";
}

}  // namespace kestrel::sim
