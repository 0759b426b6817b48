#include "sim/devices/spi_flash/spi_flash.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kestrel::sim {
namespace {

class SpiFlashTest : public ::testing::Test {
 protected:
  Clock clock;
  Reporter reporter{clock};
  SpiFlash flash{reporter};
  std::vector<std::uint8_t> image;

  void SetUp() override {
    // A pattern whose every byte tells its address apart from its neighbours.
    image.resize(0x184000);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>((i * 7 + (i >> 8)) & 0xFF);
    flash.load_bytes(image);
  }
  void cs(bool low) {
    clock.advance(100);
    flash.chip_select().mcu_drive_changed(low ? PinDrive::Low : PinDrive::High, clock.now());
  }
  // One chip-select period: sends `out`, returns what came back.
  std::vector<std::uint8_t> transact(std::vector<std::uint8_t> out) {
    cs(true);
    std::vector<std::uint8_t> in;
    for (auto b : out) in.push_back(flash.exchange(b));
    cs(false);
    return in;
  }
  std::vector<std::uint8_t> read(std::uint32_t addr, unsigned n) {
    std::vector<std::uint8_t> out{0x03, static_cast<std::uint8_t>(addr >> 16), static_cast<std::uint8_t>(addr >> 8),
                                  static_cast<std::uint8_t>(addr)};
    out.resize(4 + n, 0xFF);
    auto in = transact(out);
    return {in.begin() + 4, in.end()};
  }
};

TEST_F(SpiFlashTest, ReadSequenceWithinOneChipSelectPeriod) {
  flash.enable_log(true);
  cs(true);
  // Command and address bytes get nothing back (MISO not driven).
  EXPECT_EQ(flash.exchange(0x03), 0xFF);
  EXPECT_EQ(flash.exchange(0x18), 0xFF);
  EXPECT_EQ(flash.exchange(0x30), 0xFF);
  EXPECT_EQ(flash.exchange(0x00), 0xFF);
  // Then one byte per byte sent, the address incrementing.
  for (unsigned i = 0; i < 32; ++i) ASSERT_EQ(flash.exchange(0xFF), image[0x183000 + i]) << i;
  cs(false);

  ASSERT_EQ(flash.log().size(), 1u);
  const auto& t = flash.log()[0];
  EXPECT_EQ(t.command, 0x03);
  EXPECT_EQ(t.address, 0x183000u);
  EXPECT_EQ(t.address_bytes, 3u);
  EXPECT_EQ(t.data_bytes, 32u);
  EXPECT_LT(t.start, t.end);
  EXPECT_EQ(format_spi_transaction(t), "0x03 READ @0x183000 32 bytes");
  EXPECT_FALSE(reporter.any_from("SPI flash"));
}

TEST_F(SpiFlashTest, AddressRunsPastTheImageAndWrapsAtThePartSize) {
  // Beyond the loaded image the part is erased.
  auto tail = read(static_cast<std::uint32_t>(image.size()) - 2, 4);
  EXPECT_EQ(tail, (std::vector<std::uint8_t>{image[image.size() - 2], image[image.size() - 1], 0xFF, 0xFF}));
  // The last byte of the 8 MiB part is followed by address 0.
  auto wrap = read(0x7FFFFF, 3);
  EXPECT_EQ(wrap, (std::vector<std::uint8_t>{0xFF, image[0], image[1]}));
  // Address bit 23 is not decoded.
  EXPECT_EQ(read(0x800010, 2), read(0x000010, 2));
  // Fast Read takes one dummy byte after the address.
  auto fast = transact({0x0B, 0x00, 0x00, 0x20, 0x00, 0xFF, 0xFF});
  EXPECT_EQ(fast[5], image[0x20]);
  EXPECT_EQ(fast[6], image[0x21]);
}

TEST_F(SpiFlashTest, ChipSelectHighAbortsAndTheNextPeriodStartsWithACommand) {
  flash.enable_log(true);
  transact({0x03, 0x18});  // address cut short
  auto in = read(0x000010, 2);
  EXPECT_EQ(in, (std::vector<std::uint8_t>{image[0x10], image[0x11]}));
  ASSERT_EQ(flash.log().size(), 2u);
  EXPECT_EQ(flash.log()[0].address_bytes, 1u);
  EXPECT_EQ(flash.log()[0].data_bytes, 0u);
  EXPECT_NE(format_spi_transaction(flash.log()[0]).find("address incomplete"), std::string::npos);

  // With chip select high the flash ignores the clock and MISO floats high.
  EXPECT_EQ(flash.exchange(0x03), 0xFF);
  EXPECT_TRUE(reporter.contains("SPI flash", "chip select high"));
  // A floating CS pin counts as deselected (board pull-up).
  flash.chip_select().mcu_drive_changed(PinDrive::Floating, clock.now());
  EXPECT_FALSE(flash.selected());
  EXPECT_TRUE(flash.chip_select().level(clock.now()));
}

TEST_F(SpiFlashTest, ErasedFaultReadsAllOnesAndClearingItRestoresTheImage) {
  flash.set_erased(true);
  for (auto b : read(0x183000, 32)) ASSERT_EQ(b, 0xFF);
  flash.set_erased(false);
  EXPECT_EQ(read(0x183000, 1)[0], image[0x183000]);
}

TEST_F(SpiFlashTest, IdentificationStatusAndPowerDown) {
  EXPECT_EQ(transact({0x9F, 0, 0, 0}), (std::vector<std::uint8_t>{0xFF, 0xEF, 0x40, 0x17}));
  EXPECT_EQ(transact({0x90, 0, 0, 0, 0, 0}), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0xEF, 0x16}));
  EXPECT_EQ(transact({0x05, 0})[1], 0x00);
  transact({0x06});
  EXPECT_EQ(transact({0x05, 0, 0}), (std::vector<std::uint8_t>{0xFF, 0x02, 0x02}));
  transact({0x04});
  EXPECT_EQ(transact({0x05, 0})[1], 0x00);

  transact({0xB9});
  EXPECT_TRUE(flash.powered_down());
  EXPECT_EQ(read(0x183000, 1)[0], 0xFF);
  EXPECT_TRUE(reporter.contains("SPI flash", "power-down"));
  EXPECT_EQ(transact({0xAB, 0, 0, 0, 0})[4], 0x16);
  EXPECT_FALSE(flash.powered_down());
  EXPECT_EQ(read(0x183000, 1)[0], image[0x183000]);
}

TEST_F(SpiFlashTest, WritesAndUnknownCommandsAreReportedAndChangeNothing) {
  auto before = read(0x1000, 4);
  transact({0x06});
  transact({0x02, 0x00, 0x10, 0x00, 0x12, 0x34});
  transact({0x20, 0x00, 0x10, 0x00});
  EXPECT_EQ(read(0x1000, 4), before);
  EXPECT_TRUE(reporter.contains("SPI flash", "0x02 PAGE_PROGRAM is not modelled"));
  EXPECT_TRUE(reporter.contains("SPI flash", "0x20 SECTOR_ERASE is not modelled"));
  EXPECT_EQ(transact({0x5A, 0, 0, 0, 0}), (std::vector<std::uint8_t>(5, 0xFF)));
  EXPECT_TRUE(reporter.contains("SPI flash", "unknown command 0x5A"));
}

TEST_F(SpiFlashTest, LoadImageFromFileAndItsErrors) {
  namespace fs = std::filesystem;
  fs::path dir = ::testing::TempDir();
  fs::path ok = dir / "flash_ok.bin";
  std::ofstream(ok, std::ios::binary) << "KESTREL";
  flash.load_image(ok.string());
  EXPECT_EQ(flash.image_size(), 7u);
  EXPECT_EQ(read(0, 8), (std::vector<std::uint8_t>{'K', 'E', 'S', 'T', 'R', 'E', 'L', 0xFF}));
  // The earlier image is gone: the rest of the part is erased.
  EXPECT_EQ(read(0x183000, 1)[0], 0xFF);

  auto message_of = [&](const fs::path& p) -> std::string {
    try {
      flash.load_image(p.string());
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  };
  std::string missing = message_of(dir / "no_such_image.bin");
  EXPECT_NE(missing.find("no_such_image.bin"), std::string::npos) << missing;

  fs::path big = dir / "flash_too_big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    out.seekp(static_cast<std::streamoff>(SpiFlash::kDefaultSize));
    out.put('\0');
  }
  std::string too_big = message_of(big);
  EXPECT_NE(too_big.find("larger than the 8 MiB part"), std::string::npos) << too_big;
  fs::remove(big);
  // A failed load leaves the contents as they were.
  EXPECT_EQ(read(0, 1)[0], 'K');
}

}  // namespace
}  // namespace kestrel::sim
