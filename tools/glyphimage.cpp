// kestrel-glyphimage: writes the serial flash image with the 16 x 16 glyph
// store of the GB2312 grid at 0x183000, drawn with GNU Unifont.
#include <CLI/CLI.hpp>

#include <fstream>
#include <iostream>

#include "tools/fontlib/glyph_image.h"

int main(int argc, char** argv) {
  CLI::App app{"Generate the SPI flash image holding the 16x16 glyphs of the GB2312 grid"};
  std::string unifont = KESTREL_DEFAULT_UNIFONT;
  std::string output;
  bool verbose = false;
  bool store_only = false;
  app.add_option("--unifont", unifont, "Unifont .hex file")->capture_default_str();
  app.add_option("-o,--output", output, "where to write the flash image")->required();
  app.add_flag("--store-only", store_only,
               "write only the glyph store (the bytes from 0x183000), the file the loader firmware takes");
  app.add_flag("-v,--verbose", verbose, "print how many codes were drawn, unassigned or without a glyph");
  CLI11_PARSE(app, argc, argv);
  try {
    using namespace kestrel::sim::tools;
    auto font = UnifontHex::load(unifont);
    GlyphImageStats stats;
    auto image = build_glyph_image(font, &stats);
    if (store_only) image.erase(image.begin(), image.begin() + GlyphStore::kStart);
    std::ofstream out(output, std::ios::binary);
    if (!out || !out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size())) ||
        !out.flush()) {
      std::cerr << "kestrel-glyphimage: cannot write " << output << "\n";
      return 1;
    }
    if (verbose)
      std::cout << output << ": " << image.size() << " bytes; " << stats.drawn << " codes drawn, "
                << stats.no_character << " without a character, " << stats.no_glyph << " without a Unifont glyph\n";
  } catch (const std::exception& e) {
    std::cerr << "kestrel-glyphimage: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
