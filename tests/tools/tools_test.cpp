// The font-table and glyph-image generators, checked against GNU Unifont's
// own file read here independently of the generators' parser.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "tools/fontlib/ascii_tables.h"
#include "tools/fontlib/glyph_image.h"
#include "tools/fontlib/unifont.h"

namespace kestrel::sim::tools {
namespace {

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The hex digits of one Unifont line, found by plain text search.
std::string unifont_bits(char32_t cp) {
  char key[16];
  std::snprintf(key, sizeof key, "%04X:", static_cast<unsigned>(cp));
  std::ifstream in(KESTREL_UNIFONT_HEX);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return line.substr(std::string(key).size());
  return "";
}

std::vector<std::uint8_t> hex_bytes(const std::string& digits) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Unifont's glyph as a 16 x 16 cell: full-width glyphs as they are, 8-wide
// glyphs centred (4 pixels from the left).
std::vector<std::uint8_t> expected_cell(char32_t cp) {
  auto bytes = hex_bytes(unifont_bits(cp));
  if (bytes.size() == 32) return bytes;
  EXPECT_EQ(bytes.size(), 16u) << "no Unifont glyph for " << static_cast<unsigned>(cp);
  std::vector<std::uint8_t> cell;
  for (auto b : bytes) {
    cell.push_back(static_cast<std::uint8_t>(b >> 4));
    cell.push_back(static_cast<std::uint8_t>((b << 4) & 0xFF));
  }
  return cell;
}

class GlyphImage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { image_ = new std::vector<std::uint8_t>(read_file(KESTREL_GLYPH_IMAGE_FILE)); }
  static void TearDownTestSuite() {
    delete image_;
    image_ = nullptr;
  }
  static std::vector<std::uint8_t> glyph_at(std::uint32_t addr) {
    return {image_->begin() + addr, image_->begin() + addr + 32};
  }
  static std::vector<std::uint8_t>* image_;
};
std::vector<std::uint8_t>* GlyphImage::image_ = nullptr;

TEST_F(GlyphImage, FileIsTheFlashUpToTheEndOfTheGridErasedBelowTheStore) {
  ASSERT_EQ(image_->size(), 0x183000u + 94u * 94u * 32u);
  for (std::size_t i = 0; i < 0x183000; ++i) ASSERT_EQ((*image_)[i], 0xFF) << "at " << i;
}

TEST_F(GlyphImage, GridCornersAddresses) {
  struct Case {
    std::uint16_t code;
    std::uint32_t addr;
  };
  for (auto c : {Case{0xA1A1, 0x183000}, Case{0xA1A2, 0x183020}, Case{0xA2A1, 0x183000 + 94 * 32},
                 Case{0xFEFE, 0x183000 + (94 * 94 - 1) * 32}}) {
    ASSERT_TRUE(GlyphStore::address_of(c.code).has_value()) << std::hex << c.code;
    EXPECT_EQ(*GlyphStore::address_of(c.code), c.addr) << std::hex << c.code;
  }
  for (std::uint16_t outside : {0x81A1, 0xA1A0, 0xA0FE, 0xFFA1, 0x0041})
    EXPECT_FALSE(GlyphStore::address_of(outside).has_value()) << std::hex << outside;
  EXPECT_EQ(GlyphStore::kEnd, image_->size());
}

TEST_F(GlyphImage, KnownCharactersCarryUnifontsBitmap) {
  struct Case {
    std::uint16_t code;
    char32_t cp;
    std::uint32_t addr;
  };
  const Case cases[] = {
      {0xA1A2, 0x3001, 0x183020},                          // ideographic comma, top-left corner region
      {0xA2A1, 0x2170, 0x183000 + 94 * 32},                // small roman numeral one, half-width in Unifont
      {0xA3C1, 0xFF21, 0x183000 + (2 * 94 + 0x20) * 32},   // full-width A
      {0xB0A1, 0x554A, 0x183000 + 15 * 94 * 32},           // first level-1 hanzi
      {0xB8A9, 0x4FEF, 0x183000 + (23 * 94 + 8) * 32},     // the first character of the pitch label
      {0xF7FE, 0x9F44, 0x183000 + (86 * 94 + 93) * 32},    // last hanzi of the grid
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glyph_at(c.addr), expected_cell(c.cp)) << std::hex << c.code;
    EXPECT_EQ(*GlyphStore::address_of(c.code), c.addr);
    EXPECT_EQ(gbk_to_unicode(c.code), std::optional<char32_t>(c.cp)) << std::hex << c.code;
  }
}

TEST_F(GlyphImage, CodesWithoutACharacterAreBlank) {
  const std::vector<std::uint8_t> blank(32, 0);
  for (std::uint16_t code : {0xAAA1, 0xAFFE, 0xD7FA, 0xD7FE, 0xF8A1, 0xFEFE}) {
    EXPECT_FALSE(gbk_to_unicode(code).has_value()) << std::hex << code;
    EXPECT_EQ(glyph_at(*GlyphStore::address_of(code)), blank) << std::hex << code;
  }
  // And a real character is not.
  EXPECT_NE(glyph_at(*GlyphStore::address_of(0xB0A1)), blank);
}

class FontTables : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { font_ = new UnifontHex(UnifontHex::load(KESTREL_UNIFONT_HEX)); }
  static void TearDownTestSuite() {
    delete font_;
    font_ = nullptr;
  }
  static UnifontHex* font_;
};
UnifontHex* FontTables::font_ = nullptr;

struct Box {
  unsigned x0 = ~0u, y0 = ~0u, x1 = 0, y1 = 0;
};

Box ink_box(const std::vector<std::uint8_t>& table, unsigned w, unsigned h, char c) {
  unsigned per_glyph = w * h / 8;
  Box b;
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) {
      std::uint8_t byte = table[(c - 0x20) * per_glyph + y * (w / 8) + x / 8];
      if (byte & (0x80 >> (x % 8))) {
        b.x0 = std::min(b.x0, x);
        b.y0 = std::min(b.y0, y);
        b.x1 = std::max(b.x1, x);
        b.y1 = std::max(b.y1, y);
      }
    }
  return b;
}

TEST_F(FontTables, SizesSpaceAndTheLetterA) {
  auto t8 = ascii_table(*font_, 8, 16);
  auto t16 = ascii_table(*font_, 16, 24);
  auto t24 = ascii_table(*font_, 24, 32);
  ASSERT_EQ(t8.size(), 1520u);
  ASSERT_EQ(t16.size(), 4560u);
  ASSERT_EQ(t24.size(), 9120u);
  for (auto* t : {&t8, &t16, &t24}) {
    unsigned per_glyph = static_cast<unsigned>(t->size() / 95);
    for (unsigned i = 0; i < per_glyph; ++i) ASSERT_EQ((*t)[i], 0) << "space glyph has ink";
  }
  // 8 x 16: Unifont's rows, one byte per row.
  std::vector<std::uint8_t> a8(t8.begin() + ('A' - 0x20) * 16, t8.begin() + ('A' - 0x20 + 1) * 16);
  EXPECT_EQ(a8, hex_bytes(unifont_bits('A')));
  EXPECT_EQ(a8, (std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x00, 0x18, 0x24, 0x24, 0x42, 0x42, 0x7E, 0x42, 0x42,
                                           0x42, 0x42, 0x00, 0x00}));
  std::vector<std::uint8_t> tilde8(t8.end() - 16, t8.end());
  EXPECT_EQ(tilde8, hex_bytes(unifont_bits('~')));

  // The scaled fonts keep the glyph's place in the cell: Unifont's A has
  // ink in columns 1..6 and rows 4..13.
  Box b8 = ink_box(t8, 8, 16, 'A');
  EXPECT_EQ((std::array<unsigned, 4>{b8.x0, b8.y0, b8.x1, b8.y1}), (std::array<unsigned, 4>{1, 4, 6, 13}));
  Box b16 = ink_box(t16, 16, 24, 'A');
  EXPECT_EQ((std::array<unsigned, 4>{b16.x0, b16.y0, b16.x1, b16.y1}), (std::array<unsigned, 4>{2, 6, 13, 20}));
  Box b24 = ink_box(t24, 24, 32, 'A');
  EXPECT_EQ((std::array<unsigned, 4>{b24.x0, b24.y0, b24.x1, b24.y1}), (std::array<unsigned, 4>{3, 8, 20, 27}));
  // Its apex row: two pixels in 8x16, widened to four in 16x24.
  EXPECT_EQ(t16[('A' - 0x20) * 48 + 6 * 2], 0x03);
  EXPECT_EQ(t16[('A' - 0x20) * 48 + 6 * 2 + 1], 0xC0);
  EXPECT_THROW(ascii_glyph(*font_, 'A', 12, 12), std::invalid_argument);
}

TEST(Scaling, EpxKeepsBlocksSolidAndSmoothsDiagonals) {
  Bitmap dot(3, 3);
  dot.at(1, 1) = 1;
  Bitmap d2 = scale2x(dot);
  unsigned ink = 0;
  for (auto p : d2.px) ink += p;
  EXPECT_EQ(ink, 4u);
  EXPECT_EQ(d2.at(2, 2) + d2.at(3, 2) + d2.at(2, 3) + d2.at(3, 3), 4);
  Bitmap d3 = scale3x(dot);
  ink = 0;
  for (auto p : d3.px) ink += p;
  EXPECT_EQ(ink, 9u);

  // A diagonal: EPX fills the inner corners on both sides of the step, where
  // plain pixel doubling leaves a staircase.
  Bitmap diag(4, 4);
  diag.at(1, 1) = 1;
  diag.at(2, 2) = 1;
  Bitmap s = scale2x(diag);
  EXPECT_EQ(s.at(4, 3), 1);
  EXPECT_EQ(s.at(3, 4), 1);
  EXPECT_EQ(s.at(2, 2) + s.at(3, 3) + s.at(4, 4) + s.at(5, 5), 4);
  EXPECT_EQ(s.at(5, 2), 0);
  EXPECT_EQ(s.at(2, 5), 0);

  Bitmap rows(1, 32);
  for (unsigned y = 0; y < 32; ++y) rows.at(0, y) = static_cast<std::uint8_t>(y % 2);
  Bitmap r = resample_rows(rows, 24);
  // Output row o takes source row floor(o * 32 / 24).
  for (unsigned o = 0; o < 24; ++o) EXPECT_EQ(r.at(0, o), (o * 32 / 24) % 2) << o;
}

TEST(UnifontParser, MalformedLinesNameTheLine) {
  struct Case {
    const char* text;
    const char* expect;
  };
  for (auto c : {Case{"0041:00\n", ":1: glyph of 2 hex digits"}, Case{"0041:0000000018242442427E424242420000\nXYZ:00\n", ":2: bad code point"},
                 Case{"0041\n", ":1: expected CODE:BITS"}, Case{"", "no glyphs"},
                 Case{"0041:0000000018242442427E4242424200G0\n", "bad hex digit"}}) {
    try {
      UnifontHex::parse(c.text, "t.hex");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos) << e.what();
    }
  }
  auto f = UnifontHex::parse("0041:0000000018242442427E424242420000\n4E00:" + std::string(64, '0') + "\n");
  ASSERT_NE(f.find(0x41), nullptr);
  EXPECT_EQ(f.find(0x41)->width, 8u);
  EXPECT_EQ(f.find(0x4E00)->width, 16u);
  EXPECT_EQ(f.find(0x42), nullptr);
  EXPECT_THROW(UnifontHex::load("/nonexistent/unifont.hex"), std::runtime_error);
}

TEST(Generators, RegeneratingTheCommittedFontTablesIsByteIdentical) {
  namespace fs = std::filesystem;
  fs::path out = fs::path(::testing::TempDir()) / "fonts_tables.inc";
  std::string command = std::string("\"") + KESTREL_FONTGEN + "\" --unifont \"" + KESTREL_UNIFONT_HEX + "\" -o \"" +
                        out.string() + "\"";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  auto regenerated = read_file(out.string());
  auto committed = read_file(std::string(KESTREL_SOURCE_DIR) + "/firmware/User/font/fonts_tables.inc");
  ASSERT_FALSE(committed.empty());
  EXPECT_TRUE(regenerated == committed)
      << "firmware/User/font/fonts_tables.inc is stale: rebuild the target fonts-regenerate";
  std::string text(committed.begin(), committed.end());
  for (const char* decl : {"const uint8_t ASCII8x16_Table[1520] = {", "const uint8_t ASCII16x24_Table[4560] = {",
                           "const uint8_t ASCII24x32_Table[9120] = {"})
    EXPECT_NE(text.find(decl), std::string::npos) << decl;
}

TEST(Generators, ToolsFailCleanlyOnAMissingFont) {
  for (const char* tool : {KESTREL_FONTGEN, KESTREL_GLYPHIMAGE}) {
    std::string out = (std::filesystem::path(::testing::TempDir()) / "never_written").string();
    std::string command = std::string("\"") + tool + "\" --unifont /nonexistent/unifont.hex -o \"" + out + "\" 2>/dev/null";
    EXPECT_NE(std::system(command.c_str()), 0) << tool;
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

}  // namespace
}  // namespace kestrel::sim::tools
