// What a run is given, checked before its first instruction runs: input
// files of sane kinds and sizes (the command line, the Python module and
// campaigns read the same limits) and option values in their one accepted
// form (output paths: sim/base/output_file.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sim/world/scenario.h"

namespace kestrel::sim {

// Largest files kestrel-sim reads (each refused above its limit, and when it
// is not a regular file, before it is read):
// - the firmware ELF: the part has 512 KiB of flash, and debug information
//   makes an ELF a few times larger; 16 MiB leaves room for any build.
constexpr std::uintmax_t kMaxElfBytes = 16u << 20;
// - the glyph image: the serial flash part's 8 MiB.
constexpr std::uintmax_t kMaxGlyphImageBytes = 8u << 20;
// - a golden screen: 240 x 320 pixels of 16-bit RGBA stored without
//   compression are 600 KiB; 4 MiB allows any honest encoding.
constexpr std::uintmax_t kMaxGoldenBytes = 4u << 20;

// The panel's size as the screenshots show it (portrait).
constexpr unsigned kPanelWidth = 240, kPanelHeight = 320;

// A TCP port for --gdb: decimal digits only, 1 to 65535.
std::optional<std::uint16_t> parse_port(const std::string& text);

// Throws std::runtime_error unless `path` is a golden screen kestrel-sim can
// compare with: a regular file within kMaxGoldenBytes whose PNG header says
// 240 x 320. Nothing beyond the header is decoded.
void check_golden(const std::string& path);

// What a glyph image of `bytes` bytes leaves of the glyph store the firmware
// reads (the GB2312 94 x 94 grid of 32-byte glyphs from 0x183000), as a
// sentence for the user; empty when it covers the whole store.
std::string glyph_coverage(const std::string& path, std::uintmax_t bytes);

}  // namespace kestrel::sim
