/*
 * Checks that pixels survive the trip to a PNG file and back, and that bad files or sizes end in
 * exceptions with useful text. Pixels come from a simulated display driven by bus writes, from
 * literal arrays, or from libpng directly when the test needs a format that write_png_rgb565 does
 * not produce. Files written successfully go to the gtest temp directory under fixed names, and
 * the results are compared as RGB565 values.
 */
#include "sim/devices/ili9341/png.h"

#include <gtest/gtest.h>
#include <png.h>

#include <filesystem>
#include <fstream>

#include "sim/devices/ili9341/ili9341.h"

namespace kestrel::sim {
namespace {

std::string temp_path(const std::string& name) {
  return (std::filesystem::path(::testing::TempDir()) / name).string();
}

TEST(Png, GlassRoundTripsExactly) {
  Clock clock;
  Reporter reporter{clock};
  Ili9341 lcd{reporter};
  lcd.backlight_pin().mcu_drive_changed(PinDrive::Low, 0);
  // Sends one command byte and then its parameters as data writes; the first argument of write is
  // false for a command and true for data.
  auto cmd = [&](std::uint8_t c, std::initializer_list<std::uint16_t> p) {
    lcd.write(false, c, 0);
    for (auto v : p) lcd.write(true, v, 0);
  };
  cmd(0xB6, {0x0A, 0xA2});
  cmd(0x3A, {0x55});
  cmd(0x11, {});
  // The panel needs 5 ms after sleep out (0x11) before the next command, so the clock moves 6 ms
  // before display on (0x29).
  clock.advance(cycles_from_ms(6));
  lcd.write(false, 0x29, clock.now());
  cmd(0x36, {0xC8});
  // 76800 pixels follow, and 7919 is odd, so i * 7919 modulo 65536 takes all 65536 values before
  // it repeats.
  cmd(0x2C, {});
  // Every RGB565 value once, and then some: all channel extremes survive.
  for (unsigned i = 0; i < 240 * 320; ++i) lcd.write(true, static_cast<std::uint16_t>(i * 7919u), clock.now());

  std::string path = temp_path("glass.png");
  lcd.save_png(path);
  Rgb565Image back = read_png_rgb565(path);
  ASSERT_EQ(back.width, 240u);
  ASSERT_EQ(back.height, 320u);
  EXPECT_EQ(back.pixels, lcd.glass());
  EXPECT_EQ(back.at(0, 0), 0);
  // Pixel 1 was written as 1 * 7919, so this pins the second write to x = 1 in the top row, not to
  // y = 1.
  EXPECT_EQ(back.at(1, 0), 7919);
  EXPECT_EQ(count_differing_pixels(back, Rgb565Image{240, 320, lcd.glass()}), 0u);

  // The same picture gives the same bytes.
  std::string again = temp_path("glass2.png");
  lcd.save_png(again);
  std::ifstream a(path, std::ios::binary), b(again, std::ios::binary);
  EXPECT_TRUE(std::equal(std::istreambuf_iterator<char>(a), {}, std::istreambuf_iterator<char>(b)));
}

TEST(Png, PrimaryColoursBecomeFullChannels) {
  std::string path = temp_path("rgb.png");
  write_png_rgb565(path, 3, 1, {0xF800, 0x07E0, 0x001F});
  auto img = read_png_rgb565(path);
  EXPECT_EQ(img.pixels, (std::vector<std::uint16_t>{0xF800, 0x07E0, 0x001F}));
  std::uint8_t r, g, b;
  // The five red bits 11111 must widen to 255; a bare shift left by 3 would stop at 248.
  rgb565_to_rgb888(0xF800, r, g, b);
  EXPECT_EQ(r, 255);
  EXPECT_EQ(g, 0);
  EXPECT_EQ(b, 0);
}

// Colour types other than the RGB we write: grey, grey with alpha, RGBA
// and a palette, each read as RGB565 with alpha composed onto black.
TEST(Png, ReadsEveryColourType) {
  struct Case {
    const char* name;
    png_uint_32 format;
    std::vector<std::uint8_t> pixels;  // two pixels
    // Blending works on the stored channel values: green 255 at alpha 0x80 gives 128, and 128 >> 2
    // = 32 in the six green bits, which is 0x0400. White with alpha 0 ends up black.
    std::vector<std::uint16_t> want;
  } cases[] = {
      {"grey", PNG_FORMAT_GRAY, {0x00, 0xFF}, {0x0000, 0xFFFF}},
      {"grey-alpha", PNG_FORMAT_GA, {0xFF, 0xFF, 0xFF, 0x00}, {0xFFFF, 0x0000}},
      {"rgba", PNG_FORMAT_RGBA, {0xFF, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0x80}, {0xF800, 0x0400}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = temp_path(std::string(c.name) + ".png");
    // Zeroing matters because libpng expects the opaque pointer to be null before a write.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = 2;
    image.height = 1;
    image.format = c.format;
    ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, c.pixels.data(), 0, nullptr)) << image.message;
    EXPECT_EQ(read_png_rgb565(path).pixels, c.want);
  }
  // A palette of two colours.
  std::string path = temp_path("palette.png");
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 2;
  image.height = 1;
  image.format = PNG_FORMAT_RGB_COLORMAP;
  image.colormap_entries = 2;
  // Entry 0 is blue and entry 1 yellow, while the indices run 1, 0, so a reader that ignored the
  // indices would return the colours swapped.
  const std::uint8_t colours[] = {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00}, indices[] = {1, 0};
  ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, indices, 0, colours)) << image.message;
  EXPECT_EQ(read_png_rgb565(path).pixels, (std::vector<std::uint16_t>{0xFFE0, 0x001F}));
}

// A header that claims more than the limit is refused before any pixel is
// decoded; read_png_size reads only the header.
TEST(Png, SizeIsCheckedBeforeDecoding) {
  std::string path = temp_path("claims.png");
  write_png_rgb565(path, 3, 2, std::vector<std::uint16_t>(6, 0x1234));
  PngSize size = read_png_size(path);
  EXPECT_EQ(size.width, 3u);
  EXPECT_EQ(size.height, 2u);
  try {
    // Only the width breaks the limit here: 3 > 2, while the height of 2 just fits.
    read_png_rgb565(path, 2, 2);
    ADD_FAILURE() << "decoded beyond its limit";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("claims.png: the image is 3 x 2, larger than 2 x 2"), std::string::npos)
        << e.what();
  }
  // The limit is inclusive, so an image of exactly 3 x 2 still decodes.
  EXPECT_EQ(read_png_rgb565(path, 3, 2).pixels, std::vector<std::uint16_t>(6, 0x1234));
}

TEST(Png, BadInputGivesClearErrors) {
  // Returns an empty string when nothing is thrown, so the find calls below yield npos and the
  // expectation fails.
  auto message_of = [](auto&& f) -> std::string {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_NE(message_of([] { write_png_rgb565("/nonexistent-dir/x.png", 1, 1, {0}); }).find("/nonexistent-dir/x.png"),
            std::string::npos);
  // A 2 x 2 image needs 4 pixels and gets 1; the message must state the count supplied.
  EXPECT_NE(message_of([] { write_png_rgb565(temp_path("short.png"), 2, 2, {0}); }).find("1 pixels"),
            std::string::npos);
  EXPECT_NE(message_of([] { read_png_rgb565(temp_path("missing.png")); }).find("missing.png"), std::string::npos);
  std::string junk = temp_path("junk.png");
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // read.
  std::ofstream(junk) << "this is not a picture";
  EXPECT_NE(message_of([&] { read_png_rgb565(junk); }).find("junk.png"), std::string::npos);
  EXPECT_THROW(count_differing_pixels(Rgb565Image{1, 1, {0}}, Rgb565Image{2, 1, {0, 0}}), std::invalid_argument);

  Clock clock;
  Reporter reporter{clock};
  Ili9341 lcd{reporter};
  EXPECT_THROW(lcd.save_png("/nonexistent-dir/screen.png"), std::runtime_error);
  // Columns run from 0 to 239, which makes 240 the first one out of range.
  EXPECT_THROW(lcd.pixel(240, 0), std::out_of_range);
}

}  // namespace
}  // namespace kestrel::sim
