#include <gtest/gtest.h>

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "sim/soc/fsmc.h"
#include "sim/soc/peripherals.h"
#include "sim/soc/rcc.h"
#include "sim/soc/stm32f103.h"
#include "soc_fixture.h"

namespace kestrel::sim::soc {
namespace {

// SRAM, 16 bits, write enable, bank on: the panel driver's set-up.
constexpr std::uint32_t kPanelBcr4 = Fsmc::kMbken | (1u << Fsmc::kMwidShift) | Fsmc::kWren;
constexpr std::uint32_t kBcr4 = 0x18;

using Writes = std::vector<std::pair<bool, std::uint16_t>>;

// The panel's side of the bus: every write with its time.
struct PanelRecorder : ParallelBusDevice {
  Writes& writes;
  std::vector<Cycles> at;
  explicit PanelRecorder(Writes& w) : writes(w) {}
  void bus_write(bool dc, std::uint16_t value, Cycles now) override {
    writes.emplace_back(dc, value);
    at.push_back(now);
  }
};

struct FsmcTest : ::testing::Test {
  Clock clock;
  Reporter reporter{clock};
  Rcc rcc{reporter};
  Fsmc fsmc{reporter, rcc};
  FsmcBank1Region4 bank{reporter, rcc, fsmc};
  test::FakeQueue events;
  Writes writes;
  PanelRecorder panel{writes};

  FsmcTest() {
    rcc.join(events, 0);
    test::bring_up_72mhz(clock, rcc, events);
    rcc.write(Rcc::kAhbEnr, rcc.read(Rcc::kAhbEnr, 4, clock.now()) | ahbenr::kFsmc, 4, clock.now());
    bank.attach(&panel);
  }
};

TEST_F(FsmcTest, ResetValues) {
  EXPECT_EQ(fsmc.read(0x00, 4, clock.now()), 0x30DBu);  // BCR1
  EXPECT_EQ(fsmc.read(kBcr4, 4, clock.now()), 0x30D2u);
  EXPECT_EQ(fsmc.read(0x1C, 4, clock.now()), 0x0FFF'FFFFu);   // BTR4
  EXPECT_EQ(fsmc.read(0x11C, 4, clock.now()), 0x0FFF'FFFFu);  // BWTR4
  fsmc.write(0x1C, 0x0000'0201, 4, clock.now());
  EXPECT_EQ(fsmc.btr(4), 0x201u);
}

struct RouteCase {
  const char* what;
  std::uint32_t offset, value;
  unsigned size;
  Writes expected;
};

class FsmcRouting : public FsmcTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(FsmcRouting, AddressBit24SelectsCommandOrData) {
  fsmc.write(kBcr4, kPanelBcr4, 4, clock.now());
  bank.write(GetParam().offset, GetParam().value, GetParam().size, clock.now());
  EXPECT_EQ(writes, GetParam().expected);
  EXPECT_TRUE(reporter.reports().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Fsmc, FsmcRouting,
    ::testing::Values(RouteCase{"command", 0x0000'0000, 0x002C, 2, {{false, 0x2C}}},
                      RouteCase{"data", 0x0100'0000, 0xF800, 2, {{true, 0xF800}}},
                      RouteCase{"word_splits_low_half_first", 0x0100'0000, 0x1234'5678, 4,
                                {{true, 0x5678}, {true, 0x1234}}},
                      RouteCase{"word_across_a23", 0x00FF'FFFC, 0xAAAA'5555, 4, {{false, 0x5555}, {false, 0xAAAA}}},
                      RouteCase{"halves_of_a_word_differ_in_a23", 0x00FF'FFFE, 0xAAAA'5555, 2, {{false, 0x5555}}},
                      RouteCase{"a24_is_not_wired", 0x0200'0000, 0x0001, 2, {{false, 0x1}}},
                      RouteCase{"a24_and_a23", 0x0300'0002, 0x0002, 2, {{true, 0x2}}}),
    [](const auto& info) { return std::string(info.param.what); });

struct RefuseCase {
  const char* what;
  std::uint32_t bcr4;
  bool fsmc_clock;
  unsigned size;
  const char* report;
};

class FsmcRefused : public FsmcTest, public ::testing::WithParamInterface<RefuseCase> {};

TEST_P(FsmcRefused, WriteIsLostAndReported) {
  const auto& c = GetParam();
  fsmc.write(kBcr4, c.bcr4, 4, clock.now());
  if (!c.fsmc_clock) rcc.write(Rcc::kAhbEnr, 0x14, 4, clock.now());
  bank.write(0x0100'0000, 0x00FF, c.size, clock.now());
  bank.write(0x0100'0000, 0x00FF, c.size, clock.now());
  EXPECT_TRUE(writes.empty());
  EXPECT_TRUE(reporter.contains("FSMC_NE4", c.report));
  EXPECT_EQ(reporter.reports().size(), 1u);  // once, not per write
}

INSTANTIATE_TEST_SUITE_P(
    Fsmc, FsmcRefused,
    ::testing::Values(RefuseCase{"bank_disabled", 0x30D2, true, 2, "MBKEN clear"},
                      RefuseCase{"eight_bit_bus", Fsmc::kMbken | Fsmc::kWren, true, 2, "MWID = 0"},
                      RefuseCase{"write_disabled", Fsmc::kMbken | (1u << Fsmc::kMwidShift), true, 2, "WREN clear"},
                      RefuseCase{"fsmc_clock_off", kPanelBcr4, false, 2, "FSMCEN clear"},
                      RefuseCase{"byte_write", kPanelBcr4, true, 1, "byte write"}),
    [](const auto& info) { return std::string(info.param.what); });

// The permission is worked out once and kept: a change of BCR4 or of the
// FSMC's clock enable must be seen by the very next write.
TEST_F(FsmcTest, PermissionFollowsEveryChangeOfBcr4AndTheClock) {
  fsmc.write(kBcr4, kPanelBcr4, 4, clock.now());
  clock.advance(5);
  bank.write(0x0100'0000, 0x0001, 2, clock.now());
  EXPECT_EQ(panel.at, std::vector<Cycles>{clock.now()}) << "the panel hears the write at its time";
  fsmc.write(kBcr4, kPanelBcr4 & ~Fsmc::kMbken, 4, clock.now());
  bank.write(0x0100'0000, 0x0002, 2, clock.now());
  fsmc.write(kBcr4, kPanelBcr4, 4, clock.now());
  bank.write(0x0100'0000, 0x0003, 2, clock.now());
  rcc.write(Rcc::kAhbEnr, 0x14, 4, clock.now());  // FSMCEN off
  bank.write(0x0100'0000, 0x0004, 2, clock.now());
  rcc.write(Rcc::kAhbEnr, 0x14 | ahbenr::kFsmc, 4, clock.now());
  bank.write(0x0100'0000, 0x0005, 2, clock.now());
  EXPECT_EQ(writes, (Writes{{true, 0x1}, {true, 0x3}, {true, 0x5}}));
  EXPECT_TRUE(reporter.contains("FSMC_NE4", "MBKEN clear"));
  EXPECT_TRUE(reporter.contains("FSMC_NE4", "FSMCEN clear"));
}

TEST_F(FsmcTest, PanelReadsAreReportedAndGiveZero) {
  fsmc.write(kBcr4, kPanelBcr4, 4, clock.now());
  EXPECT_EQ(bank.read(0x0100'0000, 2, clock.now()), 0u);
  EXPECT_TRUE(reporter.contains("FSMC_NE4", "read"));
}

TEST_F(FsmcTest, RegistersNeedTheFsmcClock) {
  rcc.write(Rcc::kAhbEnr, 0x14, 4, clock.now());
  fsmc.write(kBcr4, kPanelBcr4, 4, clock.now());
  EXPECT_EQ(fsmc.bcr(4), 0x30D2u);
  EXPECT_TRUE(reporter.contains("FSMC", "FSMCEN"));
}

TEST(Stm32f103Peripherals, MapPlacesEveryModelAtItsOwnWindow) {
  Clock clock;
  Reporter reporter{clock};
  test::FakeIrq irq;
  Stm32f103Peripherals chip{reporter, irq};
  auto map = chip.map();
  std::set<std::string> names;
  for (std::size_t i = 0; i < map.size(); ++i) {
    names.insert(map[i].device->name());
    for (std::size_t j = i + 1; j < map.size(); ++j) {
      bool overlap = map[i].base < map[j].base + map[j].size && map[j].base < map[i].base + map[i].size;
      EXPECT_FALSE(overlap) << map[i].device->name() << " / " << map[j].device->name();
    }
  }
  EXPECT_EQ(names.size(), map.size());
  std::map<std::string, std::uint32_t> base;
  for (const auto& m : map) base[m.device->name()] = m.base;
  EXPECT_EQ(base["GPIOA"], 0x4001'0800u);
  EXPECT_EQ(base["GPIOG"], 0x4001'2000u);
  EXPECT_EQ(base["USART1"], 0x4001'3800u);
  EXPECT_EQ(base["SPI1"], 0x4001'3000u);
  EXPECT_EQ(base["FSMC_NE4"], 0x6C00'0000u);
  // The peripheral reset bits reach the models.
  chip.rcc.write(Rcc::kApb2Enr, apb2enr::iop('A'), 4, 0);
  chip.gpio('A').write(Gpio::kCrl, 0x3333'3333, 4, 0);
  chip.rcc.write(Rcc::kApb2Rstr, apb2enr::iop('A'), 4, 0);
  EXPECT_EQ(chip.gpio('A').read(Gpio::kCrl, 4, 0), 0x4444'4444u);
}

// The wait states are worked out once per setting: a new prescaler or BTR4
// must count from the next access on.
TEST(Stm32f103Peripherals, BusWaitStatesFollowThePrescalersAndBtr4) {
  Clock clock;
  Reporter reporter{clock};
  test::FakeIrq irq;
  Stm32f103Peripherals chip{reporter, irq};
  const std::uint32_t apb1 = addr::kApb1Base + 0x4400, apb2 = addr::kUsart1, panel = addr::kFsmcBank1Region4;
  EXPECT_EQ(chip.wait_states(apb1, false, 0), 1u) << "PCLK1 = HCLK: setup and access, one of them the load's own";
  chip.rcc.write(Rcc::kCfgr, 4u << 8, 4, 0);  // PPRE1: HCLK / 2
  EXPECT_EQ(chip.wait_states(apb1, false, 0), 3u);
  EXPECT_EQ(chip.wait_states(apb2, true, 0), 1u);
  // BTR4 at reset: ADDSET 15, DATAST 255, BUSTURN 15, a 286-HCLK write.
  EXPECT_EQ(chip.wait_states(panel, true, 1000), 0u) << "the write buffer takes it";
  EXPECT_EQ(chip.wait_states(panel, true, 1001), 285u) << "behind the first write";
  chip.rcc.write(Rcc::kAhbEnr, 0x14 | ahbenr::kFsmc, 4, 0);
  chip.fsmc.write(0x1C, 0x0000'0201, 4, 0);  // ADDSET 1, DATAST 2: a 4-HCLK write
  EXPECT_EQ(chip.wait_states(panel, true, 5000), 0u);
  EXPECT_EQ(chip.wait_states(panel, true, 5001), 3u);
}

}  // namespace
}  // namespace kestrel::sim::soc
