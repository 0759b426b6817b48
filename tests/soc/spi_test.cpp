/*
 * Drives the simulated SPI1 peripheral through its registers and checks frame timing, byte order,
 * status flags, overrun, mode fault, the interrupt line and clock gating. The fixture brings the
 * bus to 72 MHz, switches the peripheral's clock on and plays the attached device through the
 * exchange callback, which logs each byte with its time and replies with `answer`. After set-up,
 * time moves only through run_to, directly or inside send_byte, so a byte written to DR is
 * delivered only once a test runs the clock to the frame's end.
 */
#include <gtest/gtest.h>

#include <vector>

#include "sim/soc/rcc.h"
#include "sim/soc/spi.h"
#include "sim/soc/stm32f103.h"
#include "soc_fixture.h"

namespace kestrel::sim::soc {
namespace {

// Master, mode 3, fPCLK/4, software NSS held high: the flash reader's set-up.
constexpr std::uint32_t kFlashCr1 = Spi::kCpha | Spi::kCpol | Spi::kMstr | (1u << Spi::kBrShift) | Spi::kSsi | Spi::kSsm;
constexpr Cycles kByte = 32;  // 8 bits at 18 MHz in 72 MHz cycles

struct SpiTest : ::testing::Test {
  // Declaration order matters: members are built top to bottom, and each one below takes
  // references to those above it.
  Clock clock;
  Reporter reporter{clock};
  Rcc rcc{reporter};
  test::FakeIrq irq;
  Spi spi{kSpi1Slot, reporter, rcc, irq};
  test::FakeQueue events;
  std::vector<std::uint8_t> mosi;
  std::vector<Cycles> mosi_at;
  // The exchange callback reads this at the end of a frame, so a test can set a new reply before
  // each transfer.
  std::uint8_t answer = 0xA5;

  SpiTest() {
    rcc.join(events, 0);
    // Joined as number 1, so events.next[1] is the SPI's entry in the queue.
    spi.join(events, 1);
    test::bring_up_72mhz(clock, rcc, events);
    // Needed before any SPI register access: with the clock off, a DR write sends nothing and SR
    // reads 0.
    rcc.write(Rcc::kApb2Enr, apb2enr::kSpi1 | apb2enr::iop('A'), 4, clock.now());
    spi.exchange = [this](std::uint8_t b, Cycles at) {
      mosi.push_back(b);
      mosi_at.push_back(at);
      return answer;
    };
  }
  // Writes the settings with SPE clear first and then repeats them with SPE set, so the format is
  // in place before the peripheral starts.
  void enable(std::uint32_t cr1 = kFlashCr1) {
    spi.write(Spi::kCr1, cr1, 2, clock.now());
    spi.write(Spi::kCr1, cr1 | Spi::kSpe, 2, clock.now());
  }
  // A real register read with side effects: it completes the OVR clear after a DR read, and arms
  // the MODF clear for the next CR1 write. An extra call can change what a test sees.
  std::uint32_t sr() { return spi.read(Spi::kSr, 2, clock.now()); }
  void run_to(Cycles t) { test::run_until(clock, spi, t); }

  // The firmware's byte transfer: bounded polls of TXE, write, bounded polls
  // of RXNE, read. Each poll costs 8 cycles unless the model asks to skip.
  int send_byte(std::uint8_t b, std::uint8_t* got) {
    auto wait = [&](std::uint32_t flag) {
      // SR is read up to 4097 times with 4096 steps between, so a wait that fails without any skip
      // lasts 4096 * 8 = 32768 cycles.
      for (int budget = 4096;; --budget) {
        if (sr() & flag) return true;
        if (budget == 0) return false;
        // The SR read just made may have announced when the flag will change; kNever means it did
        // not, and the poll then costs its 8 cycles.
        Cycles skip = events.take_flag_change();
        run_to(skip == kNever ? clock.now() + 8 : skip);
      }
    };
    // Returns 0 when TXE never rose, 1 when RXNE never did and -1 on success; *got is written only
    // on success.
    if (!wait(Spi::kTxe)) return 0;
    spi.write(Spi::kDr, b, 2, clock.now());
    if (!wait(Spi::kRxne)) return 1;
    *got = static_cast<std::uint8_t>(spi.read(Spi::kDr, 2, clock.now()));
    return -1;
  }
};

// `frame` is bits * 2^(br + 1) in 72 MHz cycles: br 2 with 8 bits gives 8 * 8 = 64, and br 1 with
// 16 bits gives 16 * 4 = 64.
struct PrescalerCase {
  std::uint32_t br;
  bool dff;
  Cycles frame;
};

class SpiPrescaler : public SpiTest, public ::testing::WithParamInterface<PrescalerCase> {};

TEST_P(SpiPrescaler, FrameTimeIsBitsTimesTheSerialClockPeriod) {
  const auto& c = GetParam();
  enable(Spi::kMstr | Spi::kSsm | Spi::kSsi | (c.br << Spi::kBrShift) | (c.dff ? Spi::kDff : 0));
  EXPECT_EQ(spi.frame_time(), c.frame);
  Cycles t = clock.now();
  spi.write(Spi::kDr, 0x42, 2, clock.now());
  // The shift register is idle, so the frame starts with the write itself and ends exactly one
  // frame time later.
  EXPECT_EQ(spi.next_event(), t + c.frame);
  EXPECT_EQ(spi.format().sck_hz, 72'000'000u >> (c.br + 1));
}

INSTANTIATE_TEST_SUITE_P(Spi, SpiPrescaler,
                         ::testing::Values(PrescalerCase{0, false, 16}, PrescalerCase{1, false, 32},
                                           PrescalerCase{2, false, 64}, PrescalerCase{7, false, 2048},
                                           PrescalerCase{1, true, 64}));

TEST_F(SpiTest, FrameTimeFollowsTheBusClock) {
  Clock c2;
  Reporter r2{c2};
  Rcc hsi{r2};  // 8 MHz APB2
  hsi.write(Rcc::kApb2Enr, apb2enr::kSpi1, 4, c2.now());
  Spi slow{kSpi1Slot, r2, hsi, irq};
  slow.write(Spi::kCr1, kFlashCr1, 2, c2.now());
  // 8 bits, 4 bus cycles per bit, and 72 / 8 = 9 clock cycles per bus cycle: 288.
  EXPECT_EQ(slow.frame_time(), 8u * 4 * 9);
}

TEST_F(SpiTest, ExchangeOneByte) {
  enable();
  EXPECT_EQ(sr() & (Spi::kTxe | Spi::kRxne | Spi::kBsy), Spi::kTxe);
  Cycles t = clock.now();
  spi.write(Spi::kDr, 0x03, 2, clock.now());
  // The data register emptied into the shift register at once.
  EXPECT_EQ(sr() & (Spi::kTxe | Spi::kRxne | Spi::kBsy), Spi::kTxe | Spi::kBsy);
  EXPECT_EQ(events.take_flag_change(), t + kByte);  // a poll of RXNE may jump to the end
  EXPECT_EQ(events.next[1], t + kByte) << "the scheduler was told of the frame's end";
  run_to(t + kByte - 1);
  EXPECT_TRUE(mosi.empty());
  EXPECT_FALSE(sr() & Spi::kRxne);
  run_to(t + kByte);
  EXPECT_EQ(mosi, std::vector<std::uint8_t>{0x03});
  EXPECT_EQ(mosi_at, std::vector<Cycles>{t + kByte}) << "the device hears the byte at its end";
  EXPECT_EQ(sr() & (Spi::kTxe | Spi::kRxne | Spi::kBsy), Spi::kTxe | Spi::kRxne);
  EXPECT_EQ(spi.read(Spi::kDr, 2, clock.now()), 0xA5u);
  EXPECT_FALSE(sr() & Spi::kRxne);
  EXPECT_EQ(spi.format().mode(), 3u);
}

TEST_F(SpiTest, PolledTransfersKeepOrderAndTakeTheirTime) {
  enable();
  Cycles t = clock.now();
  const std::vector<std::uint8_t> out = {0x03, 0x18, 0x30, 0x00, 0xFF, 0xFF};
  for (std::uint8_t b : out) {
    std::uint8_t got = 0;
    // A reply that depends on the byte shows that each answer belongs to its own transfer; for
    // 0xFF it wraps to 0x00.
    answer = static_cast<std::uint8_t>(b + 1);
    ASSERT_EQ(send_byte(b, &got), -1);
    EXPECT_EQ(got, static_cast<std::uint8_t>(b + 1));
  }
  EXPECT_EQ(mosi, out);
  EXPECT_EQ(clock.now(), t + out.size() * kByte);  // every wait skipped to the frame's end
}

// The callback sees bytes in wire order with the first bit on top, so 0x01 goes out as 0x80 and
// the reply 0x80 is read back as 0x01.
TEST_F(SpiTest, LsbFirstReversesTheWireOrder) {
  enable(kFlashCr1 | Spi::kLsbFirst);
  answer = 0x80;  // first bit on the wire set
  spi.write(Spi::kDr, 0x01, 2, clock.now());
  run_to(clock.now() + kByte);
  EXPECT_EQ(mosi, std::vector<std::uint8_t>{0x80});
  EXPECT_EQ(spi.read(Spi::kDr, 2, clock.now()), 0x01u);
}

TEST_F(SpiTest, DeadBusNeverRaisesTxeAndSendsNothing) {
  enable();
  spi.set_dead(true, clock.now());
  std::uint8_t got = 0x77;
  Cycles t = clock.now();
  EXPECT_EQ(send_byte(0x03, &got), 0);  // the transmit wait runs out
  EXPECT_EQ(clock.now(), t + 4096 * 8);  // no fast-forward: every poll was spent
  spi.write(Spi::kDr, 0x03, 2, clock.now());
  run_to(clock.now() + 100 * kByte);
  EXPECT_TRUE(mosi.empty());
  EXPECT_FALSE(sr() & Spi::kRxne);
  spi.set_dead(false, clock.now());
  // The transfer works again without another enable().
  EXPECT_EQ(send_byte(0x05, &got), -1);
}

TEST_F(SpiTest, OverrunKeepsTheUnreadFrame) {
  enable();
  // The two frames get different replies, so the DR read tells which one was kept.
  answer = 1;
  spi.write(Spi::kDr, 0x10, 2, clock.now());
  run_to(clock.now() + kByte);
  answer = 2;
  spi.write(Spi::kDr, 0x20, 2, clock.now());
  run_to(clock.now() + kByte);
  // This SR read comes before the DR read, so it does not count towards clearing OVR.
  EXPECT_EQ(sr() & (Spi::kRxne | Spi::kOvr), Spi::kRxne | Spi::kOvr);
  EXPECT_EQ(spi.read(Spi::kDr, 2, clock.now()), 1u);
  EXPECT_TRUE(sr() & Spi::kOvr);   // DR read then SR read ...
  EXPECT_FALSE(sr() & Spi::kOvr);  // ... clears OVR
}

struct ModfCase {
  // Becomes part of the test name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* what;
  std::uint32_t cr1, cr2;
  int nss;  // -1: no pin wired
  bool fault;
};

class SpiModeFault : public SpiTest, public ::testing::WithParamInterface<ModfCase> {};

TEST_P(SpiModeFault, MasterWithNssLowFaults) {
  const auto& c = GetParam();
  if (c.nss >= 0) spi.nss_input = [&](Cycles) { return c.nss == 1; };
  // Must precede enable(): in hard_nss_output the pin is low, and only SSOE keeps the master from
  // faulting.
  spi.write(Spi::kCr2, c.cr2, 2, clock.now());
  enable(c.cr1);
  EXPECT_EQ((sr() & Spi::kModf) != 0, c.fault);
  // A fault clears both SPE and MSTR, which is why the DR write below sends nothing.
  EXPECT_EQ((spi.read(Spi::kCr1, 2, clock.now()) & (Spi::kSpe | Spi::kMstr)) == 0, c.fault);
  EXPECT_EQ(reporter.contains("SPI1", "mode fault"), c.fault);
  if (c.fault) {
    spi.write(Spi::kDr, 0x9F, 2, clock.now());
    run_to(clock.now() + 10 * kByte);
    EXPECT_TRUE(mosi.empty());
    spi.write(Spi::kCr1, 0, 2, clock.now());  // SR read above, then CR1 write: MODF cleared
    EXPECT_FALSE(sr() & Spi::kModf);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Spi, SpiModeFault,
    ::testing::Values(ModfCase{"soft_nss_high", kFlashCr1, 0, -1, false},
                      ModfCase{"soft_nss_low", kFlashCr1 & ~Spi::kSsi, 0, -1, true},
                      ModfCase{"hard_nss_pin_high", kFlashCr1 & ~Spi::kSsm, 0, 1, false},
                      ModfCase{"hard_nss_pin_low", kFlashCr1 & ~Spi::kSsm, 0, 0, true},
                      ModfCase{"hard_nss_output", kFlashCr1 & ~Spi::kSsm, Spi::kSsoe, 0, false}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(SpiTest, ReceiveInterruptAndClockGating) {
  enable();
  spi.write(Spi::kCr2, Spi::kRxneie, 2, clock.now());
  spi.write(Spi::kDr, 0x01, 2, clock.now());
  EXPECT_FALSE(irq.high(irq::kSpi1));
  run_to(clock.now() + kByte);
  EXPECT_TRUE(irq.high(irq::kSpi1));
  spi.read(Spi::kDr, 2, clock.now());
  EXPECT_FALSE(irq.high(irq::kSpi1));

  // Rewrites the enable register without the SPI1 bit, which stops the peripheral's clock.
  rcc.write(Rcc::kApb2Enr, apb2enr::iop('A'), 4, clock.now());
  spi.write(Spi::kDr, 0x02, 2, clock.now());
  run_to(clock.now() + 10 * kByte);
  // Still just the 0x01 from before the clock went off.
  EXPECT_EQ(mosi.size(), 1u);
  EXPECT_EQ(spi.read(Spi::kSr, 2, clock.now()), 0u);
  EXPECT_TRUE(reporter.contains("SPI1", "clock off"));
}

}  // namespace
}  // namespace kestrel::sim::soc
