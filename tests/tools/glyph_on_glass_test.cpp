// The glyph path end to end through the models: a character's 32 bytes read
// from the flash image over the byte protocol, drawn on the panel as the
// text renderer does it (window, memory write, one pixel per bit), and
// found upright, in the right colours, on the saved screenshot.
#include <gtest/gtest.h>

#include <filesystem>

#include "sim/devices/ili9341/ili9341.h"
#include "sim/devices/ili9341/png.h"
#include "sim/devices/spi_flash/spi_flash.h"
#include "tools/fontlib/glyph_image.h"
#include "tools/fontlib/unifont.h"

namespace kestrel::sim {
namespace {

TEST(GlyphOnGlass, FlashGlyphDrawnInScanMode6ReadsUprightOnTheScreenshot) {
  Clock clock;
  Reporter reporter{clock};
  SpiFlash flash{reporter};
  Ili9341 lcd{reporter};
  flash.load_image(KESTREL_GLYPH_IMAGE_FILE);

  // 0xB8A9 is the first character of the pitch label.
  const std::uint16_t code = 0xB8A9;
  std::uint32_t addr = *tools::GlyphStore::address_of(code);
  flash.chip_select().mcu_drive_changed(PinDrive::Low, clock.now());
  for (std::uint8_t b : {std::uint8_t{0x03}, static_cast<std::uint8_t>(addr >> 16), static_cast<std::uint8_t>(addr >> 8),
                         static_cast<std::uint8_t>(addr)})
    flash.exchange(b, clock.now());
  std::uint8_t glyph[32];
  for (auto& g : glyph) g = flash.exchange(0xFF, clock.now());
  flash.chip_select().mcu_drive_changed(PinDrive::High, clock.now());

  auto cmd = [&](std::uint8_t c, std::initializer_list<std::uint16_t> params) {
    lcd.write(false, c, clock.now());
    for (auto p : params) lcd.write(true, p, clock.now());
    clock.advance(100);
  };
  lcd.backlight_pin().mcu_drive_changed(PinDrive::Low, clock.now());
  lcd.reset_pin().mcu_drive_changed(PinDrive::Low, clock.now());
  clock.advance(cycles_from_us(50));
  lcd.reset_pin().mcu_drive_changed(PinDrive::High, clock.now());
  cmd(0xB6, {0x0A, 0xA2});
  cmd(0x36, {0xC8});
  cmd(0x3A, {0x55});
  cmd(0x11, {});
  clock.advance(cycles_from_ms(6));
  cmd(0x29, {});
  // Red text on black at (0, 48), a 16 x 16 window.
  cmd(0x2A, {0x00, 0x00, 0x00, 0x0F});
  cmd(0x2B, {0x00, 0x30, 0x00, 0x3F});
  cmd(0x2C, {});
  for (int r = 0; r < 16; ++r) {
    unsigned word = (glyph[2 * r] << 8) | glyph[2 * r + 1];
    for (unsigned bit = 0x8000; bit; bit >>= 1) lcd.write(true, (word & bit) ? 0xF800 : 0x0000, clock.now());
  }

  std::string path = (std::filesystem::path(::testing::TempDir()) / "glyph_on_glass.png").string();
  lcd.save_png(path);
  Rgb565Image shot = read_png_rgb565(path);

  auto font = tools::UnifontHex::load(KESTREL_UNIFONT_HEX);
  const tools::Bitmap* expected = font.find(0x4FEF);
  ASSERT_NE(expected, nullptr);
  unsigned ink = 0;
  for (unsigned y = 0; y < 16; ++y)
    for (unsigned x = 0; x < 16; ++x) {
      std::uint16_t want = expected->at(x, y) ? 0xF800 : 0x0000;
      ASSERT_EQ(shot.at(x, 48 + y), want) << "glyph pixel (" << x << ", " << y << ")";
      ink += expected->at(x, y);
    }
  EXPECT_GT(ink, 40u);
  EXPECT_FALSE(reporter.any_from("ILI9341"));
  EXPECT_FALSE(reporter.any_from("SPI flash"));
}

}  // namespace
}  // namespace kestrel::sim
