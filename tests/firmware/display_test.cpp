// The display and glyph-store firmware on the simulated board: panel
// bring-up, scan modes and windows, text drawing with wrapping, the SPI
// flash reads behind the Chinese glyphs, and the two screens of the
// application. Expected screens are drawn here, independently of the
// firmware's drawing code, from the font tables in the image and the glyph
// image the tools generated.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sim/devices/ili9341/png.h"
#include "sim/soc/spi.h"
#include "tests/support/board_harness.h"

namespace kestrel::test {
namespace {

constexpr unsigned kW = 240, kH = 320;
constexpr std::uint16_t kBlack = 0x0000, kWhite = 0xFFFF, kRed = 0xF800, kBlue = 0x001F,
                        kGreen = 0x07E0, kYellow = 0xFFE0;
constexpr std::uint32_t kGlyphStore = 0x183000;
constexpr std::uint32_t kSpi1 = 0x40013000;

// GBK bytes of the labels (the test source is UTF-8).
const std::string kPitchLabel = "\xB8\xA9\xD1\xF6\xBD\xC7" "Pitch:";  // 俯仰角
const std::string kRollLabel = "\xB7\xAD\xB9\xF6\xBD\xC7" "Roll:";    // 翻滚角
const std::string kYawLabel = "\xC6\xAB\xBA\xBD\xBD\xC7" "Yaw:";      // 偏航角

const std::vector<std::uint8_t>& glyph_image() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::ifstream in(glyph_image_file(), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read the glyph image " + glyph_image_file());
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  }();
  return bytes;
}

std::uint32_t glyph_address(std::uint16_t code) {
  return kGlyphStore + ((code >> 8) - 0xA1) * 94 * 32 + ((code & 0xFF) - 0xA1) * 32;
}

std::vector<std::uint8_t> image_bytes(std::uint32_t address, std::size_t n) {
  const auto& img = glyph_image();
  if (address + n > img.size()) throw std::out_of_range("glyph image too short");
  return {img.begin() + address, img.begin() + address + n};
}

struct Font {
  unsigned width, height;
  std::vector<std::uint8_t> table;  // 95 glyphs, 0x20..0x7E
};

// A font table as the image holds it, read by symbol.
Font font_from(BoardHarness& h, const char* table, unsigned width, unsigned height) {
  return {width, height, h.get_bytes(h.fw().address(table), 95u * width * height / 8)};
}

// The expected glass: cells of glyph bits placed where a test says.
class Canvas {
 public:
  explicit Canvas(std::uint16_t background = kBlack) : px_(kW * kH, background) {}

  void bits(unsigned x, unsigned y, unsigned w, unsigned h, const std::uint8_t* rows, std::uint16_t fg,
            std::uint16_t bg) {
    for (unsigned r = 0; r < h; ++r)
      for (unsigned c = 0; c < w; ++c) {
        bool ink = rows[r * (w / 8) + c / 8] & (0x80 >> (c % 8));
        put(x + c, y + r, ink ? fg : bg);
      }
  }
  void ascii(unsigned x, unsigned y, const Font& f, unsigned char ch, std::uint16_t fg, std::uint16_t bg) {
    const unsigned n = f.width * f.height / 8;
    bits(x, y, f.width, f.height, f.table.data() + (ch - 0x20) * n, fg, bg);
  }
  // A run of characters on one line, no wrapping: the test says where.
  void text(unsigned x, unsigned y, const Font& f, const std::string& s, std::uint16_t fg, std::uint16_t bg) {
    for (unsigned char ch : s) {
      ascii(x, y, f, ch, fg, bg);
      x += f.width;
    }
  }
  void hanzi(unsigned x, unsigned y, std::uint16_t code, std::uint16_t fg, std::uint16_t bg) {
    auto g = image_bytes(glyph_address(code), 32);
    bits(x, y, 16, 16, g.data(), fg, bg);
  }
  // A label of GBK characters followed by ASCII, from x = 0.
  void label(unsigned y, const Font& f, const std::string& s, std::uint16_t fg, std::uint16_t bg) {
    unsigned x = 0;
    std::size_t i = 0;
    for (; i < s.size() && static_cast<unsigned char>(s[i]) >= 0x80; i += 2, x += 16)
      hanzi(x, y, static_cast<std::uint16_t>((static_cast<unsigned char>(s[i]) << 8) | static_cast<unsigned char>(s[i + 1])),
            fg, bg);
    text(x, y, f, s.substr(i), fg, bg);
  }
  void fill(unsigned x, unsigned y, unsigned w, unsigned h, std::uint16_t colour) {
    for (unsigned r = 0; r < h; ++r)
      for (unsigned c = 0; c < w; ++c) put(x + c, y + r, colour);
  }
  const std::vector<std::uint16_t>& pixels() const { return px_; }

 private:
  void put(unsigned x, unsigned y, std::uint16_t v) {
    if (x >= kW || y >= kH) throw std::out_of_range("expected cell leaves the screen");
    px_[y * kW + x] = v;
  }
  std::vector<std::uint16_t> px_;
};

// Empty when equal; otherwise how many pixels differ and where the first is.
std::string compare(const std::vector<std::uint16_t>& glass, const std::vector<std::uint16_t>& want) {
  std::size_t differing = 0, first = 0;
  for (std::size_t i = 0; i < want.size(); ++i)
    if (glass.at(i) != want[i] && differing++ == 0) first = i;
  if (differing == 0) return "";
  char msg[160];
  std::snprintf(msg, sizeof msg, "%zu pixels differ; first at (%zu, %zu): glass 0x%04X, expected 0x%04X", differing,
                first % kW, first / kW, glass[first], want[first]);
  return msg;
}

std::size_t count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1)) ++n;
  return n;
}

// One firmware function at a time on a booted board.
class DisplayFirmware : public ::testing::Test {
 protected:
  void SetUp() override { h.boot_to_main(); }

  std::uint32_t call(const std::string& f, std::initializer_list<std::uint32_t> args = {}) {
    return h.fw().call(f, args);
  }
  sim::Ili9341& lcd() { return h.board().lcd(); }
  sim::SpiFlash& flash() { return h.board().glyph_flash(); }
  sim::soc::Spi& spi() { return h.board().soc().spi1; }

  // Panel up in scan mode 6, whole screen in `back`, text colours set.
  void panel(std::uint16_t text, std::uint16_t back) {
    call("ILI9341_Init");
    call("LCD_SetColors", {text, back});
    call("ILI9341_Clear", {0, 0, kW, kH});
  }
  void use_font(const char* record) { call("LCD_SetFont", {h.fw().address(record)}); }
  // Chip-select periods that clocked bytes. Setting PA4 up as an output
  // drives it low for a moment before it is set high (its output register
  // is 0 after reset): that empty period is harmless and left out here.
  std::vector<sim::SpiTransaction> reads() {
    std::vector<sim::SpiTransaction> out;
    for (const auto& t : flash().log())
      if (t.has_command) out.push_back(t);
    return out;
  }
  // A busy wait of more than one character time, so that the last character
  // printed has left the serial line when the test reads the transcript.
  void drain_serial() { call("ILI9341_Delay", {2000}); }
  // The board's models saw nothing amiss (pins, clocks, bus widths, protocol).
  void expect_no_reports() {
    for (const auto& r : h.board().reporter().reports()) ADD_FAILURE() << r.source << ": " << r.message;
  }
  std::vector<sim::LcdTransaction> logged() {
    lcd().flush_log();
    return lcd().log();
  }

  BoardHarness h;
};

TEST_F(DisplayFirmware, BringUpSendsThePowerUpSequenceAndLeavesThePanelAwakeInScanMode6) {
  lcd().enable_log(true);
  std::vector<sim::Cycles> reset_rises;
  std::optional<bool> reset_level;  // the first report is the level before the call
  h.board().observe_levels([&](sim::BoardSignal s, bool level, sim::Cycles at) {
    if (s != sim::BoardSignal::LcdReset) return;
    if (level && reset_level == false) reset_rises.push_back(at);
    reset_level = level;
  });
  call("ILI9341_Init");

  using P = std::vector<std::uint16_t>;
  const std::vector<std::pair<std::uint8_t, P>> want = {
      {0xCF, {0x00, 0x81, 0x30}},
      {0xED, {0x64, 0x03, 0x12, 0x81}},
      {0xE8, {0x85, 0x10, 0x78}},
      {0xCB, {0x39, 0x2C, 0x00, 0x34, 0x02}},
      {0xF7, {0x20}},
      {0xEA, {0x00, 0x00}},
      {0xB1, {0x00, 0x1B}},
      {0xB6, {0x0A, 0xA2}},
      {0xC0, {0x35}},
      {0xC1, {0x11}},
      {0xC5, {0x45, 0x45}},
      {0xC7, {0xA2}},
      {0xF2, {0x00}},
      {0x26, {0x01}},
      {0xE0, {0x0F, 0x26, 0x24, 0x0B, 0x0E, 0x09, 0x54, 0xA8, 0x46, 0x0C, 0x17, 0x09, 0x0F, 0x07, 0x00}},
      {0xE1, {0x00, 0x19, 0x1B, 0x04, 0x10, 0x07, 0x2A, 0x47, 0x39, 0x03, 0x06, 0x06, 0x30, 0x38, 0x0F}},
      {0x36, {0xC8}},
      {0x2A, {0x00, 0x00, 0x00, 0xEF}},
      {0x2B, {0x00, 0x00, 0x01, 0x3F}},
      {0x3A, {0x55}},
      {0x11, {}},
      {0x29, {}},
      // the scan mode in force (6)
      {0x36, {0xC8}},
      {0x2A, {0x00, 0x00, 0x00, 0xEF}},
      {0x2B, {0x00, 0x00, 0x01, 0x3F}},
      {0x2C, {}},
  };
  auto log = logged();
  ASSERT_EQ(log.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(sim::format_lcd_transaction(log[i]));
    EXPECT_EQ(log[i].command, want[i].first) << "command " << i;
    EXPECT_EQ(log[i].params, want[i].second) << "command " << i;
  }
  // The controller takes commands 5 ms after its reset pin rises, but Sleep
  // Out only 120 ms after it; after Sleep Out, 5 ms before the next command
  // and 120 ms before Sleep In.
  ASSERT_EQ(reset_rises.size(), 1u);
  EXPECT_GE(log[0].when - reset_rises[0], sim::cycles_from_ms(120));
  EXPECT_GE(log[21].when - log[20].when, sim::cycles_from_ms(120));

  EXPECT_FALSE(lcd().in_reset());
  EXPECT_FALSE(lcd().sleeping());
  EXPECT_TRUE(lcd().display_on());
  EXPECT_TRUE(lcd().backlight_lit());
  EXPECT_EQ(h.fw().read<std::uint8_t>("LCD_SCAN_MODE"), 6);
  EXPECT_EQ(h.fw().read<std::uint16_t>("LCD_X_LENGTH"), 240);
  EXPECT_EQ(h.fw().read<std::uint16_t>("LCD_Y_LENGTH"), 320);
  expect_no_reports();

  // Before any LCD_SetColors: black text on white.
  EXPECT_EQ(h.fw().read<std::uint16_t>("_ZL16CurrentTextColor"), kBlack);
  EXPECT_EQ(h.fw().read<std::uint16_t>("_ZL16CurrentBackColor"), kWhite);

  // Backlight: any non-zero state is ENABLE.
  call("ILI9341_BackLed_Control", {0});
  EXPECT_FALSE(lcd().backlight_lit());
  call("ILI9341_BackLed_Control", {7});
  EXPECT_TRUE(lcd().backlight_lit());
}

// Where the window pixel (x, y) of a scan mode lands on the portrait glass:
// MV exchanges x and y, MX and MY reverse the column and page order, and the
// module is mounted so that mode 6 (MY | MX) reads upright from the top-left.
std::pair<unsigned, unsigned> glass_of(unsigned mode, unsigned x, unsigned y) {
  const bool mv = mode & 1, mx = mode & 2, my = mode & 4;
  const unsigned column = mv ? y : x, page = mv ? x : y;
  return {mx ? column : kW - 1 - column, my ? page : kH - 1 - page};
}

TEST_F(DisplayFirmware, EachScanModeSetsTheGeometryAndPlacesAWindowWhereItsAddressOrderSays) {
  panel(kWhite, kBlack);
  for (unsigned mode = 0; mode < 8; ++mode) {
    SCOPED_TRACE("scan mode " + std::to_string(mode));
    const bool landscape = mode & 1;
    call("ILI9341_GramScan", {mode});
    EXPECT_EQ(h.fw().read<std::uint8_t>("LCD_SCAN_MODE"), mode);
    EXPECT_EQ(h.fw().read<std::uint16_t>("LCD_X_LENGTH"), landscape ? 320 : 240);
    EXPECT_EQ(h.fw().read<std::uint16_t>("LCD_Y_LENGTH"), landscape ? 240 : 320);
    EXPECT_EQ(lcd().madctl(), 0x08 | (mode << 5));
    EXPECT_EQ(lcd().column_end(), landscape ? 319 : 239);
    EXPECT_EQ(lcd().page_end(), landscape ? 239 : 319);

    // A 5 x 3 window at (10, 20) on the black screen, filled through
    // ILI9341_Clear, then painted black again for the next mode.
    call("LCD_SetColors", {kWhite, kGreen});
    call("ILI9341_Clear", {10, 20, 5, 3});
    Canvas want;
    for (unsigned y = 20; y < 23; ++y)
      for (unsigned x = 10; x < 15; ++x) {
        auto [gx, gy] = glass_of(mode, x, y);
        want.fill(gx, gy, 1, 1, kGreen);
      }
    EXPECT_EQ(compare(lcd().glass(), want.pixels()), "");
    call("LCD_SetColors", {kWhite, kBlack});
    call("ILI9341_Clear", {10, 20, 5, 3});
  }

  // Beyond mode 7 nothing changes and nothing is sent.
  call("ILI9341_GramScan", {6});
  lcd().enable_log(true);
  call("ILI9341_GramScan", {8});
  call("ILI9341_GramScan", {255});
  EXPECT_TRUE(logged().empty());
  EXPECT_EQ(h.fw().read<std::uint8_t>("LCD_SCAN_MODE"), 6);
  EXPECT_EQ(h.fw().read<std::uint16_t>("LCD_X_LENGTH"), 240);
}

TEST_F(DisplayFirmware, WindowsCarryTheirRangesAndFillsSendExactlyWidthTimesHeightPixels) {
  panel(kWhite, kBlack);
  lcd().enable_log(true);

  call("ILI9341_OpenWindow", {8, 300, 16, 16});
  call("LCD_SetColors", {kWhite, kYellow});
  call("ILI9341_Clear", {5, 7, 0, 9});  // zero width: window, memory write, no pixel
  call("ILI9341_Clear", {0, 0, kW, kH});

  auto log = logged();
  ASSERT_EQ(log.size(), 8u);
  using P = std::vector<std::uint16_t>;
  EXPECT_EQ(log[0].command, 0x2A);
  EXPECT_EQ(log[0].params, (P{0x00, 0x08, 0x00, 0x17}));
  EXPECT_EQ(log[1].command, 0x2B);
  EXPECT_EQ(log[1].params, (P{0x01, 0x2C, 0x01, 0x3B}));

  EXPECT_EQ(log[2].params, (P{0x00, 0x05, 0x00, 0x04}));  // end before start: the caller's business
  EXPECT_EQ(log[3].params, (P{0x00, 0x07, 0x00, 0x0F}));
  EXPECT_EQ(log[4].command, 0x2C);
  EXPECT_EQ(log[4].pixels, 0u);

  EXPECT_EQ(log[7].command, 0x2C);
  EXPECT_EQ(log[7].pixels, kW * kH);
  EXPECT_TRUE(log[7].uniform);
  EXPECT_EQ(log[7].first_pixel, kYellow);  // the background colour, never the text colour
}

struct Placed {
  unsigned x, y;
  char ch;
};

struct WrapCase {
  const char* name;
  const char* font;  // sFONT record
  unsigned x, y;
  std::string text;
  std::vector<Placed> cells;
};

TEST_F(DisplayFirmware, AsciiStringsWrapAtTheRightAndBottomEdges) {
  const std::string line30(30, 'x');
  const std::vector<WrapCase> cases = {
      {"right edge", "Font8x16", 236, 0, "AB", {{0, 16, 'A'}, {8, 16, 'B'}}},
      {"cell ending on the edges stays", "Font8x16", 232, 304, "AB", {{232, 304, 'A'}, {0, 0, 'B'}}},
      {"31st character starts the next line", "Font8x16", 0, 48, line30 + "y",
       [] {
         std::vector<Placed> c;
         for (unsigned i = 0; i < 30; ++i) c.push_back({8 * i, 48, 'x'});
         c.push_back({0, 64, 'y'});
         return c;
       }()},
      {"bottom line wraps to the top", "Font8x16", 0, 304, line30 + "y",
       [] {
         std::vector<Placed> c;
         for (unsigned i = 0; i < 30; ++i) c.push_back({8 * i, 304, 'x'});
         c.push_back({0, 0, 'y'});
         return c;
       }()},
      {"16x24 below the last whole line", "Font16x24", 100, 300, "Q", {{0, 0, 'Q'}}},
      {"24x32: ten cells a line", "Font24x32", 0, 32, "0123456789A",
       {{0, 32, '0'}, {24, 32, '1'}, {48, 32, '2'}, {72, 32, '3'}, {96, 32, '4'}, {120, 32, '5'},
        {144, 32, '6'}, {168, 32, '7'}, {192, 32, '8'}, {216, 32, '9'}, {0, 64, 'A'}}},
  };
  panel(kWhite, kBlack);
  const Font fonts[] = {font_from(h, "ASCII8x16_Table", 8, 16), font_from(h, "ASCII16x24_Table", 16, 24),
                        font_from(h, "ASCII24x32_Table", 24, 32)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    call("LCD_SetColors", {kRed, kBlue});
    use_font(c.font);
    call("ILI9341_DispString_EN", {c.x, c.y, h.put_string(c.text)});

    const Font& f = fonts[c.font[4] == '8' ? 0 : c.font[4] == '1' ? 1 : 2];
    Canvas want;
    for (const auto& p : c.cells) want.ascii(p.x, p.y, f, p.ch, kRed, kBlue);
    EXPECT_EQ(compare(lcd().glass(), want.pixels()), "");

    // Black again where the cells were, for the next case.
    call("LCD_SetColors", {kWhite, kBlack});
    for (const auto& p : c.cells) call("ILI9341_Clear", {p.x, p.y, f.width, f.height});
  }
}

TEST_F(DisplayFirmware, MixedStringsDrawGbkGlyphsFromTheFlashBesideAsciiAndWrapBySixteen) {
  panel(kWhite, kBlack);
  const Font f8 = font_from(h, "ASCII8x16_Table", 8, 16);
  call("LCD_SetColors", {kRed, kBlack});

  // The label of line 3, and a Chinese character that no longer fits at x = 232.
  call("ILI9341_DispStringLine_EN_CH", {48, h.put_string(kPitchLabel)});
  call("ILI9341_DispStringLine_EN_CH", {128, h.put_string(std::string(29, '-') + "\xBD\xC7" "z")});
  // A two-byte code cut by the terminator: the letter before it, then nothing.
  flash().enable_log(true);
  call("ILI9341_DispStringLine_EN_CH", {200, h.put_string("K\xB8")});
  EXPECT_TRUE(flash().log().empty());

  Canvas want;
  want.label(48, f8, kPitchLabel, kRed, kBlack);
  want.text(0, 128, f8, std::string(29, '-'), kRed, kBlack);
  want.hanzi(0, 144, 0xBDC7, kRed, kBlack);
  want.text(16, 144, f8, "z", kRed, kBlack);
  want.text(0, 200, f8, "K", kRed, kBlack);
  EXPECT_EQ(compare(lcd().glass(), want.pixels()), "");
}

TEST_F(DisplayFirmware, BytesWithoutAGlyphDrawABackgroundCellAndReadNothingOutsideTheTables) {
  panel(kWhite, kBlack);
  const Font f8 = font_from(h, "ASCII8x16_Table", 8, 16);
  call("LCD_SetColors", {kRed, kBlue});
  // 0x01 and 0x1F below the table, 0x7F and 0xFF above it; the pen still
  // advances one cell for each.
  call("ILI9341_DispString_EN", {0, 0, h.put_string("a\x01\x1F\x7F\xFF" "b")});
  // In the mixed string 0x7F starts a two-byte code.
  flash().enable_log(true);
  call("ILI9341_DispStringLine_EN_CH", {32, h.put_string("\x7F\xA1")});

  Canvas want;
  want.text(0, 0, f8, "a    b", kRed, kBlue);
  auto g = image_bytes(kGlyphStore + ((0x7F - 0xA1) * 94 + 0) * 32, 32);
  want.bits(0, 32, 16, 16, g.data(), kRed, kBlue);
  EXPECT_EQ(compare(lcd().glass(), want.pixels()), "");
  ASSERT_EQ(reads().size(), 1u);
  EXPECT_EQ(reads()[0].address, kGlyphStore - (0xA1 - 0x7F) * 94 * 32);
}

TEST_F(DisplayFirmware, GlyphLookupReadsThe32BytesAtTheGridAddressOfEachCode) {
  struct Case {
    std::uint16_t code;
    std::uint32_t address;
  };
  const Case cases[] = {
      {0xA1A1, 0x183000},                             // first of the grid
      {0xA1A2, 0x183000 + 32},                        // next in the row
      {0xA1FE, 0x183000 + 93 * 32},                   // end of the first row
      {0xA2A1, 0x183000 + 94 * 32},                   // start of the next row
      {0xFEA1, 0x183000 + 93 * 94 * 32},              // start of the last row
      {0xFEFE, 0x183000 + (94 * 94 - 1) * 32},        // last of the grid
      {0x8140, 0x183000 - (32 * 94 + 0x61) * 32},     // GBK outside GB2312: below the store
  };
  const std::uint32_t buffer = h.scratch();
  flash().enable_log(true);
  EXPECT_EQ(h.fw().read<std::uint8_t>("_ZL8everRead"), 0);
  EXPECT_FALSE(spi().format().enabled) << "SPI1 is set up on the first lookup, not before";

  for (const auto& c : cases) {
    SCOPED_TRACE(sim::hex(c.code, 4));
    flash().clear_log();
    h.put_bytes(buffer, std::vector<std::uint8_t>(32, 0x5A));
    EXPECT_EQ(call("GetGBKCode_from_EXFlash", {buffer, c.code}), 0u);
    const auto log = reads();
    ASSERT_EQ(log.size(), 1u);
    const sim::SpiTransaction& t = log[0];
    EXPECT_EQ(t.command, 0x03);
    EXPECT_EQ(t.address_bytes, 3u);
    EXPECT_EQ(t.address, c.address) << sim::format_spi_transaction(t);
    EXPECT_EQ(t.data_bytes, 32u);
    EXPECT_EQ(h.get_bytes(buffer, 32), image_bytes(c.address, 32));
  }

  // Set up once: SPI1 in mode 3, 8-bit frames, MSB first, 72 MHz / 4.
  EXPECT_EQ(h.fw().read<std::uint8_t>("_ZL8everRead"), 1);
  const sim::soc::SpiFormat fmt = spi().format();
  EXPECT_TRUE(fmt.enabled);
  EXPECT_EQ(fmt.mode(), 3u);
  EXPECT_EQ(fmt.frame_bits, 8u);
  EXPECT_FALSE(fmt.lsb_first);
  EXPECT_EQ(fmt.sck_hz, 18000000u);
  expect_no_reports();
  // A later lookup goes straight to the read: a changed prescaler survives it.
  const sim::Cycles now = h.board().clock().now();
  spi().write(sim::soc::Spi::kCr1, (spi().read(sim::soc::Spi::kCr1, 4, now) & ~(7u << 3)) | (2u << 3), 4, now);
  call("GetGBKCode_from_EXFlash", {buffer, 0xB0A1});
  EXPECT_EQ(spi().format().sck_hz, 9000000u);
}

TEST_F(DisplayFirmware, AFlashReadIsInstructionAddressAndDummyBytesInsideOneChipSelectPeriod) {
  struct Byte {
    std::uint8_t mosi;
    bool selected;
  };
  std::vector<Byte> wire;
  auto device = spi().exchange;
  spi().exchange = [&, device](std::uint8_t mosi, sim::Cycles at) {
    wire.push_back({mosi, flash().selected()});
    return device(mosi, at);
  };
  call("SPI_FLASH_Init");
  flash().enable_log(true);

  struct Case {
    std::uint32_t address;
    unsigned count;
  };
  for (Case c : {Case{0x18ABCD, 5}, Case{0x000102, 1}, Case{0x183000, 0}}) {
    SCOPED_TRACE(sim::hex(c.address, 6) + " x " + std::to_string(c.count));
    wire.clear();
    flash().clear_log();
    const std::uint32_t buffer = h.scratch();
    call("SPI_FLASH_BufferRead", {buffer, c.address, c.count});

    std::vector<std::uint8_t> want = {0x03, std::uint8_t(c.address >> 16), std::uint8_t(c.address >> 8),
                                      std::uint8_t(c.address)};
    want.insert(want.end(), c.count, 0xFF);
    std::vector<std::uint8_t> got;
    for (const auto& b : wire) {
      got.push_back(b.mosi);
      EXPECT_TRUE(b.selected) << "byte outside the chip-select period";
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(flash().log().size(), 1u);
    EXPECT_FALSE(flash().selected());
    EXPECT_EQ(h.get_bytes(buffer, c.count), image_bytes(c.address, c.count));
  }
}

TEST_F(DisplayFirmware, ADeadFlashBusTimesOutEveryByteWithTheMessageAndZeroBytes) {
  call("USART_Config");
  call("SPI_FLASH_Init");
  spi().set_dead(true, h.board().clock().now());
  const std::uint32_t buffer = h.scratch();
  h.put_bytes(buffer, std::vector<std::uint8_t>(32, 0xA5));

  EXPECT_EQ(call("GetGBKCode_from_EXFlash", {buffer, 0xB8A9}), 0u);
  drain_serial();

  const std::string code0 = "<<-FLASH-ERROR->> SPI \xB5\xC8\xB4\xFD\xB3\xAC\xCA\xB1!errorCode = 0\n";  // 等待超时
  const std::string serial = h.serial();
  EXPECT_EQ(count(serial, code0), 36u) << "instruction, 3 address bytes, 32 data bytes";
  EXPECT_EQ(serial.size(), 36 * code0.size());
  EXPECT_EQ(h.get_bytes(buffer, 32), std::vector<std::uint8_t>(32, 0));
  EXPECT_FALSE(flash().selected()) << "chip select released after the failed read";

  // The other wait: a byte sent into a switched-off SPI never comes back.
  spi().set_dead(false, h.board().clock().now());
  call("SPI_Cmd", {kSpi1, 0});
  EXPECT_EQ(call("SPI_FLASH_SendByte", {0x03}), 0u);
  drain_serial();
  EXPECT_EQ(h.serial().substr(serial.size()),
            "<<-FLASH-ERROR->> SPI \xB5\xC8\xB4\xFD\xB3\xAC\xCA\xB1!errorCode = 1\n");
}

// ---------------------------------------------------------------------------
// The application's screens, on the whole board running the product image.

class ApplicationScreen : public ::testing::Test {
 protected:
  static std::string golden(const std::string& name) {
    return std::string(KESTREL_SOURCE_DIR) + "/tests/firmware/golden/" + name;
  }
  // The glass against a reviewed PNG; a differing screen is saved next to
  // the test's working directory for review.
  static void expect_golden(const sim::Ili9341& lcd, const std::string& name) {
    sim::Rgb565Image want = sim::read_png_rgb565(golden(name));
    sim::Rgb565Image got{kW, kH, lcd.glass()};
    const std::size_t n = sim::count_differing_pixels(got, want);
    if (n != 0) {
      const std::string actual = name.substr(0, name.size() - 4) + ".actual.png";
      lcd.save_png(actual);
      ADD_FAILURE() << n << " pixels differ from " << golden(name) << "; this run's screen is in " << actual;
    }
  }
};

TEST_F(ApplicationScreen, SensorAbsentShowsTheRedBannerAndTheBlueNoticeWrappingOntoLine6) {
  BoardHarness h(scenario_from("sensor: { present: false }"), firmware_file("kestrel.elf"));
  ASSERT_EQ(h.board().run_for(sim::cycles_from_ms(5000)), sim::RunEnd::MainReturned) << h.board().fault_report();
  const Font f8 = font_from(h, "ASCII8x16_Table", 8, 16);

  const std::string notice = "Please check the hardware connection! ";
  ASSERT_EQ(notice.size(), 38u);
  Canvas want;
  want.text(0, 0, f8, "This is a MPU6050 demo", kRed, kBlack);
  want.text(0, 64, f8, "No MPU6050 detected! ", kBlue, kBlack);
  want.text(0, 80, f8, notice.substr(0, 30), kBlue, kBlack);
  want.text(0, 96, f8, notice.substr(30), kBlue, kBlack);
  EXPECT_EQ(compare(h.board().lcd().glass(), want.pixels()), "");
  expect_golden(h.board().lcd(), "sensor_absent.png");
}

TEST_F(ApplicationScreen, MeasuringLoopDrawsLabelsValuesAndAccelerationUnderTheBanner) {
  BoardHarness h({}, firmware_file("kestrel.elf"));
  // Each pass of the loop body reads the gyroscope once, after printing the
  // angles and before drawing. Its second call comes after the first pass
  // has drawn every line and before the second pass draws anything.
  const std::uint32_t gyro = h.image().address_of("MPU_Get_Gyroscope");
  h.board().cpu().watch(gyro);
  for (int hit = 0; hit < 2; ++hit) {
    ASSERT_EQ(h.board().run_for(sim::cycles_from_ms(3000)), sim::RunEnd::Watchpoint)
        << "no measuring pass within 3 s: " << h.board().fault_report();
    ASSERT_EQ(h.board().cpu().reg(15), gyro);
  }
  const std::string pass = "Read_DMP Return is";

  // The first pass's values as printed on the serial port. The LCD texts
  // use the same conversions: "%2f" prints as "%f" does (the field is always
  // wider than 2), and the accelerometer line uses "%8d%8d%8d" on both.
  const std::string serial = h.serial();
  auto between = [&](const std::string& from, const std::string& to, std::size_t start) {
    const std::size_t a = serial.find(from, start);
    const std::size_t b = serial.find(to, a);
    if (a == std::string::npos || b == std::string::npos) throw std::runtime_error("no '" + from + "' on serial");
    return serial.substr(a + from.size(), b - a - from.size());
  };
  const std::size_t first_pass = serial.find(pass);
  const std::string pitch = between("Pitch is:", ",Roll is:", first_pass);
  const std::string roll = between(",Roll is:", ",Yaw is:", first_pass);
  const std::string yaw = between(",Yaw is:", "\n", first_pass);
  const std::string accel = between("\r\n\xBC\xD3\xCB\xD9\xB6\xC8\xA3\xBA ", "  \n", first_pass);  // 加速度：
  ASSERT_EQ(accel.size(), 24u);

  const Font f8 = font_from(h, "ASCII8x16_Table", 8, 16);
  Canvas want;
  want.text(0, 0, f8, "This is a MPU6050 demo", kRed, kBlack);
  want.label(48, f8, kPitchLabel, kRed, kBlack);
  want.text(0, 64, f8, pitch, kRed, kBlack);
  want.label(96, f8, kRollLabel, kRed, kBlack);
  want.text(0, 112, f8, roll, kRed, kBlack);
  want.label(144, f8, kYawLabel, kRed, kBlack);
  want.text(0, 160, f8, yaw, kRed, kBlack);
  want.text(0, 176, f8, "Acceleration", kRed, kBlack);
  want.text(0, 192, f8, accel, kRed, kBlack);
  EXPECT_EQ(compare(h.board().lcd().glass(), want.pixels()), "");
}

TEST_F(ApplicationScreen, ADeadFlashLeavesTheChineseCellsBlankAndTheLoopRunningWithinItsStack) {
  BoardHarness h({}, firmware_file("kestrel.elf"));
  h.board().soc().spi1.set_dead(true, h.board().clock().now());
  const std::uint32_t gyro = h.image().address_of("MPU_Get_Gyroscope");
  h.board().cpu().watch(gyro);
  for (int hit = 0; hit < 2; ++hit)
    ASSERT_EQ(h.board().run_for(sim::cycles_from_ms(5000)), sim::RunEnd::Watchpoint) << h.board().fault_report();

  // Three labels of three characters, 36 timed-out transfers each; the
  // message is printed from inside the glyph fetch, the deepest call chain
  // of the display path.
  const std::string message = "<<-FLASH-ERROR->> SPI \xB5\xC8\xB4\xFD\xB3\xAC\xCA\xB1!errorCode = 0\n";
  EXPECT_EQ(count(h.serial(), message), 3u * 3u * 36u);
  EXPECT_LT(h.board().stack_high_water(), h.board().stack_size());

  const Font f8 = font_from(h, "ASCII8x16_Table", 8, 16);
  Canvas labels;  // only the ASCII parts: zero glyph bytes draw as background
  labels.text(48, 48, f8, "Pitch:", kRed, kBlack);
  labels.text(48, 96, f8, "Roll:", kRed, kBlack);
  labels.text(48, 144, f8, "Yaw:", kRed, kBlack);
  const auto& glass = h.board().lcd().glass();
  for (unsigned y : {48u, 96u, 144u}) {
    SCOPED_TRACE("label at y = " + std::to_string(y));
    EXPECT_TRUE(std::equal(glass.begin() + y * kW, glass.begin() + (y + 16) * kW, labels.pixels().begin() + y * kW))
        << "the label line differs from its ASCII part on black";
  }
}

}  // namespace
}  // namespace kestrel::test
