// Screen comparison: channel and pixel tolerances, masked regions, the
// bounding box of what differs, and the picture of it.
#include <gtest/gtest.h>

#include "sim/devices/ili9341/screen_compare.h"

namespace kestrel::sim {
namespace {

constexpr std::uint16_t kWhite = 0xFFFF, kBlack = 0x0000;

// An 8 x 6 image of one colour; pixel (x, y) sits at index y * 8 + x, which the tests use to place
// differences.
Rgb565Image filled(std::uint16_t v) { return {8, 6, std::vector<std::uint16_t>(48, v)}; }

TEST(ScreenCompare, TolerancesMasksAndBoundingBox) {
  Rgb565Image golden = filled(kBlack), actual = filled(kBlack);
  actual.pixels[1 * 8 + 2] = kWhite;                          // (2, 1)
  actual.pixels[4 * 8 + 5] = kWhite;                          // (5, 4)
  // 8 >> 3 and 4 >> 2 are both 1, so this is one step above black in red and in green, the
  // smallest difference RGB565 can hold there.
  actual.pixels[3 * 8 + 3] = rgb888_to_rgb565(8, 4, 0);       // a channel 8 apart: (3, 3)
  struct Case {
    const char* what;
    // Initialised in the order masks, channel tolerance, number of differing pixels allowed.
    CompareOptions options;
    std::size_t differing;
    // Allowed pixels change the verdict but not the report: with two allowed, differing stays 2
    // and the bounds remain.
    bool equal;
    // Width and height count both end pixels: x from 2 to 5 gives 4. Pixel (3, 3) lies inside that
    // box, so tolerating it lowers the count from 3 to 2 without moving the bounds.
    std::optional<PixelRegion> bounds;
  };
  const Case cases[] = {
      {"exact", {}, 3, false, PixelRegion{2, 1, 4, 4}},
      {"a channel may differ by 8", {{}, 8, 0}, 2, false, PixelRegion{2, 1, 4, 4}},
      {"a mask over one of them", {{{5, 4, 1, 1}}, 8, 0}, 1, false, PixelRegion{2, 1, 1, 1}},
      {"two pixels allowed", {{}, 8, 2}, 2, true, PixelRegion{2, 1, 4, 4}},
      {"everything masked", {{{0, 0, 8, 6}}, 0, 0}, 0, true, std::nullopt},
  };
  for (const auto& c : cases) {
    Comparison r = compare_images(golden, actual, c.options);
    EXPECT_EQ(r.differing, c.differing) << c.what;
    EXPECT_EQ(r.equal, c.equal) << c.what;
    // Must be an ASSERT, since the checks below dereference r.bounds.
    ASSERT_EQ(r.bounds.has_value(), c.bounds.has_value()) << c.what;
    if (c.bounds) {
      EXPECT_EQ(r.bounds->x, c.bounds->x) << c.what;
      EXPECT_EQ(r.bounds->y, c.bounds->y) << c.what;
      EXPECT_EQ(r.bounds->width, c.bounds->width) << c.what;
      EXPECT_EQ(r.bounds->height, c.bounds->height) << c.what;
    }
  }
  Comparison exact = compare_images(golden, actual, {});
  EXPECT_EQ(exact.count_text({}), "3 pixels differ");
  EXPECT_EQ(exact.bounds_text(), "within x 2..5, y 1..4 (4 x 4 from the top left)");
  // The options are passed again because the wording depends on them: tolerance and allowance
  // appear in the text here but not with default options.
  EXPECT_EQ(compare_images(golden, actual, {{}, 8, 2}).count_text({{}, 8, 2}),
            "2 pixels differ by more than 8 in a channel (2 allowed)");
  EXPECT_THROW(compare_images(golden, Rgb565Image{1, 1, {0}}, {}), std::invalid_argument);
}

TEST(ScreenCompare, DifferencePictureMarksPixelsRedAndMasksBlue) {
  Rgb565Image golden = filled(kBlack), actual = filled(kWhite);
  golden.pixels[0] = kWhite;  // (0, 0) equal: dimmed grey
  CompareOptions options;
  // This last pixel differs too, black against white, so the check on it below shows that a mask
  // takes precedence over the red marking.
  options.masks.push_back({7, 5, 1, 1});
  Rgb565Image d = difference_image(golden, actual, options);
  std::uint8_t r, g, b;
  rgb565_to_rgb888(d.at(0, 0), r, g, b);
  // Grey as RGB565 holds it (green has a bit more).
  EXPECT_TRUE(r == b && g >= r && g - r <= 4 && r > 0 && r < 128) << "dim grey, not " << int(r) << "," << int(g) << "," << int(b);
  EXPECT_EQ(d.at(1, 0), rgb888_to_rgb565(255, 0, 0));
  rgb565_to_rgb888(d.at(7, 5), r, g, b);
  EXPECT_GT(b, r) << "masked: tinted blue";
  EXPECT_EQ(difference_path("/out/steps/shot.png"), "/out/steps/shot.diff.png");
}

}  // namespace
}  // namespace kestrel::sim
