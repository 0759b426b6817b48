#include "sim/devices/spi_flash/spi_flash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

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
    for (auto b : out) in.push_back(flash.exchange(b, clock.now()));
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
  EXPECT_EQ(flash.exchange(0x03, clock.now()), 0xFF);
  EXPECT_EQ(flash.exchange(0x18, clock.now()), 0xFF);
  EXPECT_EQ(flash.exchange(0x30, clock.now()), 0xFF);
  EXPECT_EQ(flash.exchange(0x00, clock.now()), 0xFF);
  // Then one byte per byte sent, the address incrementing.
  for (unsigned i = 0; i < 32; ++i) ASSERT_EQ(flash.exchange(0xFF, clock.now()), image[0x183000 + i]) << i;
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
  EXPECT_EQ(flash.exchange(0x03, clock.now()), 0xFF);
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

TEST_F(SpiFlashTest, UnmodelledAndUnknownCommandsAreReportedAndChangeNothing) {
  auto before = read(0x1000, 4);
  transact({0x06});
  transact({0x01, 0x1C});  // write status register: block protection is not modelled
  EXPECT_EQ(read(0x1000, 4), before);
  EXPECT_TRUE(reporter.contains("SPI flash", "0x01 WRITE_SR is not modelled"));
  EXPECT_EQ(transact({0x5A, 0, 0, 0, 0}), (std::vector<std::uint8_t>(5, 0xFF)));
  EXPECT_TRUE(reporter.contains("SPI flash", "unknown command 0x5A"));
}

// ---------------------------------------------------------------------------
// Programming and erasing.

// "" when `part` holds `image` from address 0 and is erased after it, else
// the first address that differs.
std::string differs(const SpiFlash& part, const std::vector<std::uint8_t>& image) {
  const auto& c = part.contents();
  for (std::size_t a = 0; a < c.size(); ++a)
    if (c[a] != (a < image.size() ? image[a] : 0xFF)) return "first difference at " + hex(std::uint32_t(a), 6);
  return "";
}

class SpiFlashWriteTest : public SpiFlashTest {
 protected:
  void wren() { transact({0x06}); }
  std::uint8_t status() { return transact({0x05, 0xFF})[1]; }
  std::vector<std::uint8_t> addressed(std::uint8_t cmd, std::uint32_t addr, std::vector<std::uint8_t> data = {}) {
    std::vector<std::uint8_t> out{cmd, static_cast<std::uint8_t>(addr >> 16), static_cast<std::uint8_t>(addr >> 8),
                                  static_cast<std::uint8_t>(addr)};
    for (auto b : data) out.push_back(b);
    return out;
  }
  void program(std::uint32_t addr, const std::vector<std::uint8_t>& data) { transact(addressed(0x02, addr, data)); }
  // Lets the operation in progress finish.
  void finish() { clock.advance(flash.busy_until() > clock.now() ? flash.busy_until() - clock.now() : 0); }
  // Sets every byte of [from, from + n) to 0xFF in the test's copy.
  void erased_in_copy(std::uint32_t from, std::uint32_t n) { std::fill_n(image.begin() + from, n, 0xFF); }
};

TEST_F(SpiFlashWriteTest, PageProgramClearsBitsOnlyWrapsInThePageAndKeepsTheLast256Bytes) {
  // Erase the sector first so that the programmed values show plainly.
  wren();
  transact(addressed(0x20, 0x2000));
  finish();
  ASSERT_EQ(read(0x2000, 1)[0], 0xFF);

  // 1 -> 0 only: programming 0xF0 over 0x3C leaves 0x30.
  wren();
  program(0x2000, {0x3C});
  finish();
  wren();
  program(0x2000, {0xF0});
  finish();
  EXPECT_EQ(read(0x2000, 1)[0], 0x30);

  // Four bytes from column 0xFE: the last two land at the start of the same page.
  wren();
  program(0x21FE, {0x11, 0x22, 0x33, 0x44});
  finish();
  EXPECT_EQ(read(0x21FE, 2), (std::vector<std::uint8_t>{0x11, 0x22}));
  EXPECT_EQ(read(0x2100, 3), (std::vector<std::uint8_t>{0x33, 0x44, 0xFF}));
  EXPECT_EQ(read(0x2200, 1)[0], 0xFF) << "the next page is untouched";

  // 258 bytes from column 0: the first two are overwritten in the latches by the last two.
  std::vector<std::uint8_t> data(258);
  for (unsigned i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  wren();
  program(0x2300, data);
  finish();
  auto page = read(0x2300, 256);
  EXPECT_EQ(page[0], 0x00);  // byte 256 of the data
  EXPECT_EQ(page[1], 0x01);  // byte 257
  EXPECT_EQ(page[2], 0x02);
  EXPECT_EQ(page[255], 0xFF);
  EXPECT_TRUE(reporter.contains("SPI flash", "only the last 256 are programmed"));
  EXPECT_FALSE(reporter.contains("SPI flash", "not carried out"));
}

TEST_F(SpiFlashWriteTest, WritesWithoutWriteEnableOrCutShortAreIgnoredAndReported) {
  struct Case {
    const char* what;
    bool wren;
    std::vector<std::uint8_t> bytes;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"program without write enable", false, addressed(0x02, 0x3000, {0x00}), "write enable (0x06) was not sent"},
      {"erase without write enable", false, addressed(0x20, 0x3000), "write enable (0x06) was not sent"},
      {"chip erase without write enable", false, {0xC7}, "write enable (0x06) was not sent"},
      {"program with a short address", true, {0x02, 0x00, 0x30}, "before the whole address"},
      {"program without data", true, addressed(0x02, 0x3000), "no data byte"},
      {"erase with a byte after the address", true, addressed(0x20, 0x3000, {0x00}), "right after the address"},
      {"chip erase with a byte after it", true, {0x60, 0x00}, "right after the instruction"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reporter fresh_reporter{clock};
    SpiFlash part{fresh_reporter};
    part.load_bytes(image);
    auto send = [&](const std::vector<std::uint8_t>& bytes) {
      clock.advance(100);
      part.chip_select().mcu_drive_changed(PinDrive::Low, clock.now());
      for (auto b : bytes) part.exchange(b, clock.now());
      clock.advance(100);
      part.chip_select().mcu_drive_changed(PinDrive::High, clock.now());
    };
    if (c.wren) send({0x06});
    send(c.bytes);
    EXPECT_EQ(differs(part, image), "");
    EXPECT_EQ(part.status(clock.now()) & SpiFlash::kStatusBusy, 0) << "nothing started";
    EXPECT_EQ(part.status(clock.now()) & SpiFlash::kStatusWel, c.wren ? SpiFlash::kStatusWel : 0) << "the latch stays as it was";
    EXPECT_TRUE(fresh_reporter.contains("SPI flash", c.message));
  }
}

// Each erase clears exactly its aligned unit, from any address inside it,
// and keeps the part busy for its time.
TEST_F(SpiFlashWriteTest, EraseGranularityAndBusyTime) {
  struct Case {
    std::uint8_t cmd;
    std::uint32_t address;  // somewhere inside the unit
    std::uint32_t unit;
    Cycles busy;
  };
  const SpiFlash::Timing t;
  for (const Case& c : {Case{0x20, 0x183ABC, 4096, t.sector_erase}, Case{0x52, 0x17F001, 32768, t.block_erase_32k},
                        Case{0xD8, 0x171234, 65536, t.block_erase_64k}}) {
    SCOPED_TRACE(hex(c.cmd, 2));
    SetUp();  // the pattern again
    wren();
    const Cycles start = clock.now() + 200;  // chip select rises two cs() steps on
    transact(addressed(c.cmd, c.address));
    EXPECT_EQ(flash.busy_until(), start + c.busy);
    std::uint32_t from = c.address & ~(c.unit - 1);
    ASSERT_LE(from + c.unit, image.size());
    erased_in_copy(from, c.unit);
    finish();
    EXPECT_EQ(differs(flash, image), "") << "only [" << hex(from, 6) << ", +" << c.unit << ") is erased";
  }
  // Chip erase: everything.
  wren();
  transact({0xC7});
  EXPECT_EQ(flash.busy_until() - clock.now(), t.chip_erase);
  finish();
  EXPECT_TRUE(std::all_of(flash.contents().begin(), flash.contents().end(), [](std::uint8_t b) { return b == 0xFF; }));
  // The busy times lie in the data-sheet ranges.
  EXPECT_EQ(t.page_program, cycles_from_us(700));
  EXPECT_EQ(t.sector_erase, cycles_from_ms(45));
  EXPECT_EQ(t.block_erase_64k, cycles_from_ms(150));
}

TEST_F(SpiFlashWriteTest, WhileBusyOnlyStatusReadsAreAnsweredAndWelClearsAtTheEnd) {
  wren();
  EXPECT_EQ(status(), SpiFlash::kStatusWel);
  transact(addressed(0x20, 0x4000));
  EXPECT_EQ(status(), SpiFlash::kStatusWel | SpiFlash::kStatusBusy);

  // A read during the erase is reported and gets nothing.
  EXPECT_EQ(read(0x100, 2), (std::vector<std::uint8_t>{0xFF, 0xFF}));
  EXPECT_TRUE(reporter.contains("SPI flash", "read sent during sector erase in progress"));
  // Other commands are refused: a program now changes nothing, even after the erase.
  program(0x100, {0x00});
  EXPECT_TRUE(reporter.contains("SPI flash", "0x02 PAGE_PROGRAM refused during sector erase"));
  EXPECT_EQ(transact({0x9F, 0, 0, 0}), (std::vector<std::uint8_t>(4, 0xFF)));

  // One status read held across the end of the erase sees BUSY fall and WEL with it.
  cs(true);
  flash.exchange(0x05, clock.now());
  EXPECT_EQ(flash.exchange(0xFF, clock.now()), SpiFlash::kStatusWel | SpiFlash::kStatusBusy);
  clock.advance(flash.busy_until() - clock.now());
  EXPECT_EQ(flash.exchange(0xFF, clock.now()), 0x00);
  cs(false);
  EXPECT_EQ(read(0x100, 1)[0], image[0x100]);
  EXPECT_EQ(read(0x4000, 1)[0], 0xFF);

  // A page program is busy for its own time.
  wren();
  program(0x4000, {0x5A});
  EXPECT_EQ(flash.busy_until() - clock.now(), SpiFlash::Timing{}.page_program);
}

TEST_F(SpiFlashWriteTest, AnUnprogrammableByteKeepsItsBitsAndSaveImageWritesTheContents) {
  wren();
  transact({0xC7});
  finish();
  flash.set_unprogrammable(0x5001);
  wren();
  program(0x5000, {0x12, 0x34, 0x56});
  finish();
  EXPECT_EQ(read(0x5000, 3), (std::vector<std::uint8_t>{0x12, 0xFF, 0x56}));

  namespace fs = std::filesystem;
  fs::path out = fs::path(::testing::TempDir()) / "flash_saved.bin";
  // The file ends at the last byte that is not erased.
  flash.save_image(out.string());
  EXPECT_EQ(fs::file_size(out), 0x5003u);
  SpiFlash again{reporter};
  again.load_image(out.string());
  EXPECT_TRUE(again.contents() == flash.contents());
  fs::remove(out);

  std::string message;
  try {
    flash.save_image((fs::path(::testing::TempDir()) / "no_such_dir" / "f.bin").string());
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  EXPECT_NE(message.find("cannot write"), std::string::npos) << message;
  EXPECT_NE(message.find("No such file"), std::string::npos) << message;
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

// ------------------------------------------------------------ data-sheet timing

struct FlashTimingCase {
  const char* name;
  const char* rule;  // empty: nothing reported
  std::uint32_t sck_hz;
  // Drives the part; `cs` changes chip select at an exact board time.
  void (*drive)(SpiFlash& flash, const std::function<void(bool low, Cycles at)>& cs);
};

class SpiFlashTimingTest : public ::testing::TestWithParam<FlashTimingCase> {};

TEST_P(SpiFlashTimingTest, ClockChipSelectAndBusyRules) {
  const FlashTimingCase& c = GetParam();
  Clock clock;
  Reporter reporter{clock};
  SpiFlash flash{reporter};
  TimingChecks checks;
  std::vector<std::string> lines;
  checks.set_sink([&](const std::string& l) { lines.push_back(l); });
  flash.set_timing_checks(&checks, [&] { return c.sck_hz; });
  auto cs = [&](bool low, Cycles at) {
    clock.advance_to(at);
    flash.chip_select().mcu_drive_changed(low ? PinDrive::Low : PinDrive::High, at);
  };
  c.drive(flash, cs);
  std::string rule = c.rule;
  EXPECT_EQ(checks.total(), rule.empty() ? 0u : 1u) << (lines.empty() ? "" : lines[0]);
  if (!rule.empty()) {
    EXPECT_EQ(checks.count("SPI flash", rule), 1u) << (lines.empty() ? "" : lines[0]);
  }
}

// One READ of a byte at address 0.
void read_one(SpiFlash& flash, const std::function<void(bool, Cycles)>& cs, std::uint8_t cmd = 0x03) {
  cs(true, 1000);
  for (std::uint8_t b : {cmd, std::uint8_t{0}, std::uint8_t{0}, std::uint8_t{0}}) flash.exchange(b, 1000);
  if (cmd == 0x0B) flash.exchange(0, 1000);  // dummy byte
  flash.exchange(0xFF, 1000);
  cs(false, 2000);
}

// Two instructions with chip select high for `gap` cycles between them;
// the first a page program when `program`.
template <bool program, Cycles gap>
void two_commands(SpiFlash& flash, const std::function<void(bool, Cycles)>& cs) {
  cs(true, 1000);
  if (program) {
    flash.exchange(0x06, 1000);
    cs(false, 1100);
    cs(true, 1200);
    for (std::uint8_t b : {0x02, 0x00, 0x10, 0x00, 0xAB}) flash.exchange(b, 1200);
  } else {
    flash.exchange(0x9F, 1000);
    flash.exchange(0xFF, 1000);
  }
  cs(false, 2000);
  cs(true, 2000 + gap);
  flash.exchange(0x05, 2000 + gap);
  flash.exchange(0xFF, 2000 + gap);
  cs(false, 3000);
}

// A page program, then `cmd` 100 us later while it runs (0.7 ms).
template <std::uint8_t cmd>
void during_program(SpiFlash& flash, const std::function<void(bool, Cycles)>& cs) {
  two_commands<true, 100>(flash, cs);
  cs(true, 3000 + cycles_from_us(100));
  flash.exchange(cmd, 3000 + cycles_from_us(100));
  cs(false, 4000 + cycles_from_us(100));
}

// fR 50 MHz for Read Data, FR 104 MHz for the rest; tSHSL 10 ns (0.72
// cycles) between instructions, 50 ns (3.6 cycles) once a program runs.
INSTANTIATE_TEST_SUITE_P(
    DataSheet, SpiFlashTimingTest,
    ::testing::Values(
        FlashTimingCase{"read_at_50MHz", "", 50'000'000, [](auto& f, auto& cs) { read_one(f, cs); }},
        FlashTimingCase{"read_above_50MHz", "fR (Read Data clock)", 50'000'001,
                        [](auto& f, auto& cs) { read_one(f, cs); }},
        FlashTimingCase{"fast_read_at_104MHz", "", 104'000'000, [](auto& f, auto& cs) { read_one(f, cs, 0x0B); }},
        FlashTimingCase{"fast_read_above_104MHz", "FR (clock)", 104'000'001,
                        [](auto& f, auto& cs) { read_one(f, cs, 0x0B); }},
        FlashTimingCase{"cs_high_one_cycle", "", 18'000'000, two_commands<false, 1>},
        FlashTimingCase{"cs_high_no_time", "tSHSL1 (CS high)", 18'000'000, two_commands<false, 0>},
        FlashTimingCase{"cs_high_after_program_met", "", 18'000'000, two_commands<true, 4>},
        FlashTimingCase{"cs_high_after_program_missed", "tSHSL2 (CS high)", 18'000'000, two_commands<true, 3>},
        FlashTimingCase{"status_read_while_busy", "", 18'000'000, during_program<0x05>},
        FlashTimingCase{"read_while_busy", "command while busy", 18'000'000, during_program<0x03>}),
    [](const ::testing::TestParamInfo<FlashTimingCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrel::sim
