// Loading firmware files: clear errors for files that cannot run.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "sim/cpu/elf_image.h"

namespace kestrel::sim {
namespace {

// Checks that the ELF loader accepts the probe firmware and resolves its symbols, and that it
// turns down unusable files with an ElfError. The bad inputs are derived from the probe's own
// bytes or typed in, written to the test temp directory, and loaded back by path.
std::string write_file(const std::string& name, const std::vector<char>& bytes) {
  std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary).write(bytes.data(), bytes.size());
  return path;
}

std::vector<char> probe_bytes() {
  std::ifstream in(PROBE_ELF, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ElfImage, LoadsSegmentsAndSymbols) {
  ElfImage image = ElfImage::load(PROBE_ELF);
  ASSERT_FALSE(image.segments().empty());
  EXPECT_EQ(image.segments()[0].load_address, 0x08000000u);
  std::uint32_t add3 = image.address_of("add3");
  EXPECT_EQ(add3 & 1, 0u) << "function addresses are stored without the Thumb bit";
  EXPECT_EQ(image.describe(add3), "add3");
  EXPECT_EQ(image.describe(add3 + 2), "add3+0x2");
  EXPECT_THROW(image.address_of("no_such_symbol"), ElfError);
}

TEST(ElfImage, RejectsFilesThatCannotRun) {
  std::vector<char> good = probe_bytes();
  // 100 bytes keep the whole 52-byte ELF32 header, so the magic and machine fields are still valid
  // and only the content after them is cut off.
  std::vector<char> truncated(good.begin(), good.begin() + 100);
  std::vector<char> x86 = good;
  // e_machine is a 16-bit little-endian field at offset 18; ARM is 40 (bytes 0x28, 0x00), so
  // changing the low byte alone gives 3.
  x86[18] = 3;  // e_machine = EM_386
  std::vector<char> text = {'h', 'e', 'l', 'l', 'o', '\n'};
  struct Case {
    std::string path;
    const char* message;
  };
  const Case cases[] = {
      {::testing::TempDir() + "missing.elf", "cannot open"},
      {write_file("truncated.elf", truncated), "truncated"},
      {write_file("x86.elf", x86), "not an ARM ELF"},
      {write_file("text.elf", text), "not an ELF file"},
  };
  for (const auto& c : cases) {
    try {
      ElfImage::load(c.path);
      // Reached only if load did not throw; without it, an accepted bad file would pass silently.
      ADD_FAILURE() << c.path << " loaded";
    } catch (const ElfError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << "names the file: " << e.what();
    }
  }
}

}  // namespace
}  // namespace kestrel::sim
