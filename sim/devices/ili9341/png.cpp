#include "sim/devices/ili9341/png.h"

#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace kestrel::sim {

namespace {

// What libpng may allocate for one ancillary chunk (text, ICC profile)
// while reading: screens carry none that need more.
constexpr png_alloc_size_t kChunkMallocMax = 1u << 20;

[[noreturn]] void fail(const char* verb, const std::string& path, const std::string& why) {
  throw std::runtime_error(std::string("cannot ") + verb + " " + path + ": " + why);
}

}  // namespace

// --- writing -----------------------------------------------------------------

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

  // A temporary file in the same folder, so that the rename is atomic and a
  // failure never touches what the user had at `path`. Something other than
  // a file there (a device such as /dev/stdout) is written as it is.
  struct stat st {};
  bool special = ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
  std::string temp;
  std::FILE* f = nullptr;
  if (special) {
    f = std::fopen(path.c_str(), "wb");
    if (!f) fail("write", path, std::strerror(errno));
  } else {
    std::filesystem::path target(path);
    std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
    std::string name = ".";  // hidden, and appended to (GCC 12 warns falsely on "." + std::string)
    name += target.filename().string();
    name += ".XXXXXX";
    temp = (folder / name).string();
    int fd = ::mkstemp(temp.data());
    if (fd < 0) fail("write", path, std::strerror(errno));
    // mkstemp makes the file private; a screenshot gets the usual permissions.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    f = ::fdopen(fd, "wb");
    if (!f) {
      int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      fail("write", path, std::strerror(err));
    }
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGB;
  int ok = png_image_write_to_stdio(&image, f, 0, rgb.data(), 0, nullptr);
  std::string why = ok ? "" : image.message;
  png_image_free(&image);
  if (ok && (std::fflush(f) != 0 || std::ferror(f))) {
    ok = 0;
    why = std::strerror(errno);
  }
  if (std::fclose(f) != 0 && ok) {
    ok = 0;
    why = std::strerror(errno);
  }
  if (ok && !special && std::rename(temp.c_str(), path.c_str()) != 0) {
    ok = 0;
    why = std::strerror(errno);
  }
  if (!ok) {
    if (!special) ::unlink(temp.c_str());
    fail("write", path, why);
  }
}

// --- reading -----------------------------------------------------------------

namespace {

// Everything the decoder touches lives here, outside the frame that calls
// setjmp, so libpng's longjmp on an error skips no C++ destructor.
struct Decoder {
  std::FILE* file = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  unsigned max_width = 0, max_height = 0;
  bool header_only = false;
  png_uint_32 width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // 8-bit RGBA, width * height * 4
  std::vector<png_bytep> rows;
  char message[200] = "";
};

void on_error(png_structp png, png_const_charp message) {
  auto* d = static_cast<Decoder*>(png_get_error_ptr(png));
  std::snprintf(d->message, sizeof d->message, "%s", message);
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// Reads the header (and, unless header_only, the pixels as 8-bit RGBA).
// Returns false with d.message set when libpng or a limit refuses the file.
bool decode(Decoder& d) {
  if (setjmp(png_jmpbuf(d.png))) return false;
  png_set_user_limits(d.png, d.max_width, d.max_height);
  png_set_chunk_malloc_max(d.png, kChunkMallocMax);
  png_set_chunk_cache_max(d.png, 64);
  png_init_io(d.png, d.file);
  png_read_info(d.png, d.info);
  int depth = 0, colour = 0, interlace = 0;
  png_get_IHDR(d.png, d.info, &d.width, &d.height, &depth, &colour, &interlace, nullptr, nullptr);
  if (d.header_only) return true;
  // Any colour type, any depth, to 8-bit RGBA.
  png_set_expand(d.png);
  png_set_scale_16(d.png);
  png_set_gray_to_rgb(d.png);
  png_set_add_alpha(d.png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(d.png);
  png_read_update_info(d.png, d.info);
  if (png_get_rowbytes(d.png, d.info) != static_cast<std::size_t>(d.width) * 4)
    png_error(d.png, "unexpected row layout after conversion");
  // The limits above bound this: at most max_width * max_height * 4 bytes.
  d.rgba.resize(static_cast<std::size_t>(d.width) * d.height * 4);
  d.rows.resize(d.height);
  for (png_uint_32 y = 0; y < d.height; ++y) d.rows[y] = d.rgba.data() + static_cast<std::size_t>(y) * d.width * 4;
  png_read_image(d.png, d.rows.data());
  png_read_end(d.png, nullptr);
  return true;
}

void read(const std::string& path, Decoder& d) {
  d.file = std::fopen(path.c_str(), "rb");
  if (!d.file) fail("read", path, std::strerror(errno));
  d.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &d, on_error, on_warning);
  if (d.png) d.info = png_create_info_struct(d.png);
  bool ok = d.png && d.info && decode(d);
  png_destroy_read_struct(d.png ? &d.png : nullptr, d.info ? &d.info : nullptr, nullptr);
  std::fclose(d.file);
  if (!ok) fail("read", path, d.message[0] ? d.message : "out of memory");
}

}  // namespace

PngSize read_png_size(const std::string& path) {
  Decoder d;
  d.max_width = d.max_height = PNG_UINT_31_MAX;  // the format's own limit: only the header is read
  d.header_only = true;
  read(path, d);
  return {d.width, d.height};
}

Rgb565Image read_png_rgb565(const std::string& path, unsigned max_width, unsigned max_height) {
  PngSize size = read_png_size(path);
  if (size.width > max_width || size.height > max_height)
    fail("read", path,
         "the image is " + std::to_string(size.width) + " x " + std::to_string(size.height) + ", larger than " +
             std::to_string(max_width) + " x " + std::to_string(max_height));
  Decoder d;
  d.max_width = max_width;
  d.max_height = max_height;
  read(path, d);
  Rgb565Image img;
  img.width = d.width;
  img.height = d.height;
  img.pixels.resize(static_cast<std::size_t>(img.width) * img.height);
  for (std::size_t i = 0; i < img.pixels.size(); ++i) {
    // Alpha composed onto black.
    const std::uint8_t* p = &d.rgba[i * 4];
    auto over_black = [a = p[3]](std::uint8_t c) { return static_cast<std::uint8_t>((c * a + 127) / 255); };
    img.pixels[i] = rgb888_to_rgb565(over_black(p[0]), over_black(p[1]), over_black(p[2]));
  }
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
