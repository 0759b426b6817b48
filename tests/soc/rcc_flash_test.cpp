#include <gtest/gtest.h>

#include "sim/soc/flash_interface.h"
#include "sim/soc/rcc.h"
#include "sim/soc/stm32f103.h"
#include "soc_fixture.h"

namespace kestrel::sim::soc {
namespace {

constexpr std::uint32_t kHseOn = 1u << 16, kHseRdy = 1u << 17, kPllOn = 1u << 24, kPllRdy = 1u << 25;

struct RccTest : ::testing::Test {
  Clock clock;
  Reporter reporter{clock};
  Rcc rcc{reporter};
  FlashInterface flash{reporter, rcc};
  test::FakeQueue events;
  RccTest() { rcc.join(events, 0); }
};

TEST_F(RccTest, ResetStateRunsOnHsi) {
  EXPECT_EQ(rcc.read(Rcc::kCr, 4, clock.now()) & 0xFFFF'00FFu, 0x83u);  // HSION, HSIRDY, HSITRIM = 16
  EXPECT_EQ(rcc.read(Rcc::kCfgr, 4, clock.now()), 0u);
  EXPECT_EQ(rcc.read(Rcc::kAhbEnr, 4, clock.now()), 0x14u);
  EXPECT_EQ(rcc.read(Rcc::kCsr, 4, clock.now()), 0x0C00'0000u);
  EXPECT_EQ(rcc.sysclk_hz(), 8'000'000u);
  EXPECT_EQ(rcc.pclk2_hz(), 8'000'000u);
  EXPECT_EQ(flash.read(FlashInterface::kAcr, 4, clock.now()), 0x30u);
}

TEST_F(RccTest, FirmwareClockSetUpGives72_72_36MHz) {
  flash.write(FlashInterface::kAcr, 0x12, 4, clock.now());  // prefetch, 2 wait states
  test::bring_up_72mhz(clock, rcc, events);
  EXPECT_EQ(rcc.sysclk_hz(), 72'000'000u);
  EXPECT_EQ(rcc.hclk_hz(), 72'000'000u);
  EXPECT_EQ(rcc.pclk2_hz(), 72'000'000u);
  EXPECT_EQ(rcc.pclk1_hz(), 36'000'000u);
  EXPECT_EQ((rcc.read(Rcc::kCfgr, 4, clock.now()) >> 2) & 3u, 2u);  // SWS = PLL
  EXPECT_TRUE(reporter.reports().empty()) << reporter.reports().front().message;
}

TEST_F(RccTest, CrystalStartsWithinThePollBudgetAndPllLocksLater) {
  rcc.write(Rcc::kCr, 0x83 | kHseOn, 4, clock.now());
  EXPECT_FALSE(rcc.read(Rcc::kCr, 4, clock.now()) & kHseRdy);
  // Not fast-forwarded: the firmware's wait is a counted loop.
  EXPECT_EQ(events.take_flag_change(), kNever);
  clock.advance(Rcc::kDefaultHseStartup - 1);
  EXPECT_FALSE(rcc.read(Rcc::kCr, 4, clock.now()) & kHseRdy);
  clock.advance(1);
  EXPECT_TRUE(rcc.read(Rcc::kCr, 4, clock.now()) & kHseRdy);
  // 0x500 polls of at least four instructions each outlast the start-up.
  EXPECT_LT(Rcc::kDefaultHseStartup, 0x500u * 4);

  rcc.write(Rcc::kCfgr, (1u << 16) | (7u << 18), 4, clock.now());
  rcc.write(Rcc::kCr, 0x83 | kHseOn | kPllOn, 4, clock.now());
  Cycles on = clock.now();
  EXPECT_FALSE(rcc.read(Rcc::kCr, 4, clock.now()) & kPllRdy);
  EXPECT_EQ(events.take_flag_change(), on + Rcc::kPllLockTime);
  EXPECT_EQ(rcc.next_event(), on + Rcc::kPllLockTime);
  EXPECT_EQ(events.next[0], on + Rcc::kPllLockTime) << "the scheduler was told of the lock";
  clock.advance_to(on + Rcc::kPllLockTime);
  EXPECT_TRUE(rcc.read(Rcc::kCr, 4, clock.now()) & kPllRdy);

  // Selecting the PLL before it has locked leaves SWS on the HSI; here it
  // has locked, so the switch is immediate.
  rcc.write(Rcc::kCfgr, rcc.read(Rcc::kCfgr, 4, clock.now()) | 2, 4, clock.now());
  EXPECT_EQ(rcc.sysclk_hz(), 72'000'000u);
}

TEST_F(RccTest, SwitchWaitsForTheSelectedSource) {
  rcc.write(Rcc::kCfgr, 7u << 18, 4, clock.now());  // PLL = HSI/2 x 9 = 36 MHz
  rcc.write(Rcc::kCr, 0x83 | kPllOn, 4, clock.now());
  rcc.write(Rcc::kCfgr, (7u << 18) | 2, 4, clock.now());
  EXPECT_EQ((rcc.read(Rcc::kCfgr, 4, clock.now()) >> 2) & 3u, 0u);
  EXPECT_EQ(rcc.sysclk_hz(), 8'000'000u);
  test::run_until(clock, rcc, clock.now() + Rcc::kPllLockTime);
  EXPECT_EQ((rcc.read(Rcc::kCfgr, 4, clock.now()) >> 2) & 3u, 2u);
  EXPECT_EQ(rcc.sysclk_hz(), 36'000'000u);
}

TEST_F(RccTest, FailedCrystalLeavesTheChipOnHsiAndIsReported) {
  rcc.set_crystal_fault(true);
  rcc.write(Rcc::kCr, 0x83 | kHseOn, 4, clock.now());
  for (int poll = 0; poll < 0x500; ++poll) {
    EXPECT_FALSE(rcc.read(Rcc::kCr, 4, clock.now()) & kHseRdy);
    clock.advance(8);
  }
  EXPECT_EQ(rcc.next_event(), kNever);
  EXPECT_EQ(rcc.sysclk_hz(), 8'000'000u);
  EXPECT_FALSE(reporter.any_from("RCC"));
  // No clock switch ever happens; the first peripheral enable tells.
  rcc.write(Rcc::kApb2Enr, apb2enr::kUsart1, 4, clock.now());
  EXPECT_TRUE(reporter.contains("RCC", "HCLK is 8 MHz"));
}

struct TreeCase {
  const char* what;
  std::uint32_t cr;    // extra CR bits besides HSION
  std::uint32_t cfgr;  // with SW
  std::uint32_t sysclk, hclk, pclk1, pclk2;
};

class ClockTree : public RccTest, public ::testing::WithParamInterface<TreeCase> {};

TEST_P(ClockTree, FrequenciesFollowTheRegisters) {
  const TreeCase& c = GetParam();
  // Configure with SW = HSI first, start the sources, then switch.
  rcc.write(Rcc::kCfgr, c.cfgr & ~3u, 4, clock.now());
  rcc.write(Rcc::kCr, 0x81 | c.cr, 4, clock.now());
  test::run_until(clock, rcc, clock.now() + Rcc::kPllLockTime + Rcc::kDefaultHseStartup);
  rcc.write(Rcc::kCfgr, c.cfgr, 4, clock.now());
  EXPECT_EQ(rcc.sysclk_hz(), c.sysclk);
  EXPECT_EQ(rcc.hclk_hz(), c.hclk);
  EXPECT_EQ(rcc.pclk1_hz(), c.pclk1);
  EXPECT_EQ(rcc.pclk2_hz(), c.pclk2);
}

INSTANTIATE_TEST_SUITE_P(
    Rcc, ClockTree,
    ::testing::Values(
        TreeCase{"hsi", 0, 0, 8'000'000, 8'000'000, 8'000'000, 8'000'000},
        TreeCase{"hse_direct", kHseOn, 1, 8'000'000, 8'000'000, 8'000'000, 8'000'000},
        TreeCase{"pll_hse_x9", kHseOn | kPllOn, (1u << 16) | (7u << 18) | (4u << 8) | 2, 72'000'000,
                 72'000'000, 36'000'000, 72'000'000},
        TreeCase{"pll_hse_half_x16", kHseOn | kPllOn, (1u << 17) | (1u << 16) | (14u << 18) | 2, 64'000'000,
                 64'000'000, 64'000'000, 64'000'000},
        TreeCase{"pll_hsi_half_mul_code15_is_x16", kPllOn, (15u << 18) | 2, 64'000'000, 64'000'000,
                 64'000'000, 64'000'000},
        TreeCase{"prescalers", kHseOn | kPllOn,
                 (1u << 16) | (7u << 18) | (8u << 4) | (5u << 8) | (7u << 11) | 2, 72'000'000, 36'000'000,
                 9'000'000, 2'250'000},
        TreeCase{"ahb_div512", 0, 0xFu << 4, 8'000'000, 15'625, 15'625, 15'625}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(RccTest, RunningClocksCannotBeDisturbed) {
  test::bring_up_72mhz(clock, rcc, events);
  // PLL set-up bits are frozen while the PLL runs; HSE and PLL stay on
  // while they clock the system.
  rcc.write(Rcc::kCfgr, (1u << 16) | (4u << 18) | (4u << 8) | 2, 4, clock.now());
  EXPECT_EQ(rcc.sysclk_hz(), 72'000'000u);
  EXPECT_TRUE(reporter.contains("RCC", "PLL set-up while PLLON"));
  rcc.write(Rcc::kCr, 0x83, 4, clock.now());
  EXPECT_EQ(rcc.read(Rcc::kCr, 4, clock.now()) & (kHseOn | kPllOn | kPllRdy), kHseOn | kPllOn | kPllRdy);
}

TEST_F(RccTest, EnablesAndNarrowWrites) {
  rcc.write(Rcc::kApb2Enr, apb2enr::iop('A'), 4, clock.now());
  // RCC is on the AHB: a byte write to bits 15:8 leaves bits 7:0 alone.
  rcc.write(Rcc::kApb2Enr + 1, (apb2enr::kUsart1 | apb2enr::kSpi1) >> 8, 1, clock.now());
  EXPECT_TRUE(rcc.enabled(Bus::APB2, apb2enr::iop('A') | apb2enr::kUsart1 | apb2enr::kSpi1));
  EXPECT_FALSE(rcc.enabled(Bus::APB2, apb2enr::iop('B')));
  EXPECT_FALSE(rcc.enabled(Bus::AHB, ahbenr::kFsmc));
  rcc.write(Rcc::kAhbEnr, rcc.read(Rcc::kAhbEnr, 4, clock.now()) | ahbenr::kFsmc, 4, clock.now());
  EXPECT_TRUE(rcc.enabled(Bus::AHB, ahbenr::kFsmc | ahbenr::kSram));
}

struct CountingDevice : MmioDevice {
  int resets = 0;
  std::string name() const override { return "dev"; }
  void reset(Cycles) override { ++resets; }
  std::uint32_t read(std::uint32_t, unsigned, Cycles) override { return 0; }
  void write(std::uint32_t, std::uint32_t, unsigned, Cycles) override {}
};

TEST_F(RccTest, PeripheralResetBitResetsTheAttachedModel) {
  CountingDevice dev;
  rcc.attach_reset(Bus::APB2, apb2enr::kUsart1, dev);
  rcc.write(Rcc::kApb2Rstr, apb2enr::kUsart1, 4, clock.now());
  rcc.write(Rcc::kApb2Rstr, apb2enr::kUsart1, 4, clock.now());  // held, not a new reset
  rcc.write(Rcc::kApb2Rstr, 0, 4, clock.now());
  EXPECT_EQ(dev.resets, 1);
  rcc.write(Rcc::kApb2Rstr, apb2enr::kTim1, 4, clock.now());
  EXPECT_TRUE(reporter.contains("RCC", "reset of a peripheral without a model"));
}

struct LatencyCase {
  std::uint32_t acr;
  bool reported;
};

class FlashLatency : public RccTest, public ::testing::WithParamInterface<LatencyCase> {};

TEST_P(FlashLatency, TooFewWaitStatesAt72MHzAreReported) {
  flash.write(FlashInterface::kAcr, GetParam().acr, 4, clock.now());
  test::bring_up_72mhz(clock, rcc, events);
  EXPECT_EQ(reporter.contains("FLASH", "LATENCY"), GetParam().reported);
  EXPECT_EQ(flash.read(FlashInterface::kAcr, 4, clock.now()) & 0x20u, GetParam().acr & 0x10u ? 0x20u : 0u);  // PRFTBS
}

INSTANTIATE_TEST_SUITE_P(Rcc, FlashLatency,
                         ::testing::Values(LatencyCase{0x10, true}, LatencyCase{0x11, true},
                                           LatencyCase{0x12, false}));

TEST_F(RccTest, FlashProgrammingRegistersAreReported) {
  EXPECT_EQ(flash.read(0x10, 4, clock.now()), 0x80u);  // FLASH_CR: locked
  flash.write(0x04, 0x4567'0123, 4, clock.now());
  EXPECT_TRUE(reporter.contains("FLASH", "FLASH_KEYR"));
}

}  // namespace
}  // namespace kestrel::sim::soc
