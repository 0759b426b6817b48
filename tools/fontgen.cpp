// kestrel-fontgen: writes the firmware's ASCII font tables (8x16, 16x24,
// 24x32) as C source, generated from GNU Unifont.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>

#include "tools/fontlib/ascii_tables.h"

int main(int argc, char** argv) {
  CLI::App app{"Generate the firmware's ASCII font tables from GNU Unifont"};
  std::string unifont = KESTREL_DEFAULT_UNIFONT;
  std::string output;
  app.add_option("--unifont", unifont, "Unifont .hex file")->capture_default_str();
  app.add_option("-o,--output", output, "where to write the generated source")->required();
  CLI11_PARSE(app, argc, argv);
  try {
    auto font = kestrel::sim::tools::UnifontHex::load(unifont);
    std::string text = kestrel::sim::tools::generate_font_tables_source(font);
    std::ofstream out(output, std::ios::binary);
    if (!out || !out.write(text.data(), static_cast<std::streamsize>(text.size())) || !out.flush()) {
      std::cerr << "kestrel-fontgen: cannot write " << output << "\n";
      return 1;
    }
  } catch (const std::exception& e) {
    std::cerr << "kestrel-fontgen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
