// The figure of a run: its series laid out as a list of lines, rectangles
// and texts in pixels, drawn by two writers, SVG (text, written directly) and
// PNG (rasterised here, written by the screenshots' libpng path), so that both
// show exactly the same figure.
//
// Layout, top to bottom: a title and legend; a strip with the labels of the
// marks; pitch, roll and yaw panels, each with the true attitude (wide, light)
// and the printed angles (thin, dark); a panel with the error of each printed
// angle against the truth; the time axis in board seconds. Marks are vertical
// lines through every panel: faults red, scenario steps blue, the firmware's
// messages grey and dashed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/plot/series.h"

namespace kestrel::sim::plot {

struct Colour {
  std::uint8_t r = 0, g = 0, b = 0;
};

struct Point {
  double x = 0, y = 0;
};

struct Item {
  enum class Kind { Line, Rect, Text };
  enum class Anchor { Start, Middle, End };
  Kind kind = Kind::Line;
  std::vector<Point> points;  // Line: the polyline; Rect: corner, then width and height
  Colour colour;              // stroke of a line, fill of a rectangle, ink of a text
  double width = 1;           // of a line
  bool dashed = false;
  std::string text;  // UTF-8; y of a text is its baseline
  Anchor anchor = Anchor::Start;
  // For SVG readers: a class ("mark fault", "printed pitch", ...), a tooltip
  // (a mark's whole text), and the board time it stands for.
  std::string cls, tooltip, time;
};

struct Figure {
  unsigned width = 0, height = 0;
  std::vector<Item> items;  // drawn in order
};

Figure layout(const Series& s);

std::string to_svg(const Figure& f);
// 8-bit RGB, row-major, width * height * 3 bytes.
std::vector<std::uint8_t> rasterise(const Figure& f);

// Throws OutputFileError unless `path` ends in .svg, .png or .csv and can be
// written (checked before a run starts).
void check_plot_path(const std::string& option, const std::string& path);
// Writes the series as a figure (.svg, .png) or its data (.csv), whole or not
// at all. Throws OutputFileError naming the option and the cause.
void write_plot(const std::string& option, const std::string& path, const Series& s);

}  // namespace kestrel::sim::plot
