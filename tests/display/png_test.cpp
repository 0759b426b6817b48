#include "sim/devices/ili9341/png.h"

#include <gtest/gtest.h>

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
  auto cmd = [&](std::uint8_t c, std::initializer_list<std::uint16_t> p) {
    lcd.write(false, c, 0);
    for (auto v : p) lcd.write(true, v, 0);
  };
  cmd(0xB6, {0x0A, 0xA2});
  cmd(0x3A, {0x55});
  cmd(0x11, {});
  clock.advance(cycles_from_ms(6));
  lcd.write(false, 0x29, clock.now());
  cmd(0x36, {0xC8});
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
  rgb565_to_rgb888(0xF800, r, g, b);
  EXPECT_EQ(r, 255);
  EXPECT_EQ(g, 0);
  EXPECT_EQ(b, 0);
}

TEST(Png, BadInputGivesClearErrors) {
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
  EXPECT_NE(message_of([] { write_png_rgb565(temp_path("short.png"), 2, 2, {0}); }).find("1 pixels"),
            std::string::npos);
  EXPECT_NE(message_of([] { read_png_rgb565(temp_path("missing.png")); }).find("missing.png"), std::string::npos);
  std::string junk = temp_path("junk.png");
  std::ofstream(junk) << "this is not a picture";
  EXPECT_NE(message_of([&] { read_png_rgb565(junk); }).find("junk.png"), std::string::npos);
  EXPECT_THROW(count_differing_pixels(Rgb565Image{1, 1, {0}}, Rgb565Image{2, 1, {0, 0}}), std::invalid_argument);

  Clock clock;
  Reporter reporter{clock};
  Ili9341 lcd{reporter};
  EXPECT_THROW(lcd.save_png("/nonexistent-dir/screen.png"), std::runtime_error);
  EXPECT_THROW(lcd.pixel(240, 0), std::out_of_range);
}

}  // namespace
}  // namespace kestrel::sim
