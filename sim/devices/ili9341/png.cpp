#include "sim/devices/ili9341/png.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace kestrel::sim {

// libpng's simplified API: no error callbacks or longjmp to manage, and it
// writes no time stamp, so the same pixels always give the same file.

void write_png_rgb565(const std::string& path, unsigned width, unsigned height,
                      const std::vector<std::uint16_t>& pixels) {
  if (width == 0 || height == 0)
    throw std::invalid_argument("cannot write " + path + ": image size " + std::to_string(width) + " x " +
                                std::to_string(height) + " is empty");
  if (pixels.size() != static_cast<std::size_t>(width) * height)
    throw std::invalid_argument("cannot write " + path + ": " + std::to_string(pixels.size()) +
                                " pixels given for a " + std::to_string(width) + " x " + std::to_string(height) +
                                " image");
  std::vector<std::uint8_t> rgb(pixels.size() * 3);
  for (std::size_t i = 0; i < pixels.size(); ++i) rgb565_to_rgb888(pixels[i], rgb[i * 3], rgb[i * 3 + 1], rgb[i * 3 + 2]);

  // Open the file ourselves so that a bad path gives the system's reason.
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGB;
  int ok = png_image_write_to_stdio(&image, f, 0, rgb.data(), 0, nullptr);
  bool io_error = std::fflush(f) != 0 || std::ferror(f);
  std::fclose(f);
  if (!ok || io_error) {
    std::string why = !ok ? image.message : std::strerror(errno);
    png_image_free(&image);
    std::remove(path.c_str());
    throw std::runtime_error("cannot write " + path + ": " + why);
  }
}

Rgb565Image read_png_rgb565(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_stdio(&image, f)) {
    std::string why = image.message;
    png_image_free(&image);
    std::fclose(f);
    throw std::runtime_error("cannot read " + path + ": " + why);
  }
  // Any colour type comes out as 8-bit RGB; alpha is composed onto black.
  image.format = PNG_FORMAT_RGB;
  std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
  png_color black{0, 0, 0};
  int ok = png_image_finish_read(&image, &black, rgb.data(), 0, nullptr);
  std::fclose(f);
  if (!ok) {
    std::string why = image.message;
    png_image_free(&image);
    throw std::runtime_error("cannot read " + path + ": " + why);
  }
  Rgb565Image img;
  img.width = image.width;
  img.height = image.height;
  img.pixels.resize(static_cast<std::size_t>(img.width) * img.height);
  for (std::size_t i = 0; i < img.pixels.size(); ++i)
    img.pixels[i] = rgb888_to_rgb565(rgb[i * 3], rgb[i * 3 + 1], rgb[i * 3 + 2]);
  return img;
}

std::size_t count_differing_pixels(const Rgb565Image& a, const Rgb565Image& b) {
  if (a.width != b.width || a.height != b.height)
    throw std::invalid_argument("images differ in size: " + std::to_string(a.width) + " x " +
                                std::to_string(a.height) + " and " + std::to_string(b.width) + " x " +
                                std::to_string(b.height));
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) n += a.pixels[i] != b.pixels[i];
  return n;
}

}  // namespace kestrel::sim
