#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "sim/soc/rcc.h"
#include "sim/soc/stm32f103.h"
#include "sim/soc/usart.h"
#include "soc_fixture.h"

namespace kestrel::sim::soc {
namespace {

constexpr Cycles kChar = 6250;  // 10 bits at 115200 baud in 72 MHz cycles

struct Sent {
  std::uint8_t byte;
  std::uint32_t baud;
  Cycles at;
  bool operator==(const Sent&) const = default;
};

struct UsartTest : ::testing::Test {
  Clock clock;
  Reporter reporter{clock};
  Rcc rcc{reporter};
  test::FakeIrq irq;
  Usart usart{kUsart1Slot, reporter, rcc, irq};
  test::FakeQueue events;
  std::vector<Sent> sent;

  UsartTest() {
    rcc.join(events, 0);
    usart.join(events, 1);
    test::bring_up_72mhz(clock, rcc, events);
    rcc.write(Rcc::kApb2Enr, apb2enr::iop('A') | apb2enr::kUsart1, 4, clock.now());
    usart.on_transmit = [this](std::uint8_t b, std::uint32_t baud, Cycles at) { sent.push_back({b, baud, at}); };
  }

  // The port set-up of the firmware: 115200 8N1, RX and TX, RXNE interrupt, enable.
  void open(std::uint32_t brr = 0x271) {
    usart.write(Usart::kBrr, brr, 2, clock.now());
    usart.write(Usart::kCr1, Usart::kTe | Usart::kRe | Usart::kRxneie, 2, clock.now());
    usart.write(Usart::kCr1, Usart::kUe | Usart::kTe | Usart::kRe | Usart::kRxneie, 2, clock.now());
  }
  void run_to(Cycles t) { test::run_until(clock, usart, t); }
  std::uint32_t sr() { return usart.read(Usart::kSr, 2, clock.now()); }
};

TEST_F(UsartTest, ResetValuesAndClockGating) {
  EXPECT_EQ(sr(), 0xC0u);  // TXE and TC
  rcc.write(Rcc::kApb2Enr, apb2enr::iop('A'), 4, clock.now());
  usart.write(Usart::kCr1, Usart::kUe | Usart::kTe, 2, clock.now());
  usart.write(Usart::kDr, 'x', 2, clock.now());
  EXPECT_EQ(usart.read(Usart::kCr1, 2, clock.now()), 0u);
  run_to(clock.now() + 10 * kChar);
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(reporter.contains("USART1", "nothing is sent"));
}

struct BaudCase {
  const char* what;
  bool at_72mhz;
  std::uint32_t brr, cr1, cr2;
  std::uint32_t baud;
  Cycles char_time;
};

class UsartBaud : public ::testing::TestWithParam<BaudCase> {};

TEST_P(UsartBaud, RateAndFrameLengthFollowBrrAndTheBusClock) {
  const BaudCase& c = GetParam();
  Clock clock;
  Reporter reporter{clock};
  Rcc rcc{reporter};
  test::FakeIrq irq;
  test::FakeQueue events;
  rcc.join(events, 0);
  if (c.at_72mhz) test::bring_up_72mhz(clock, rcc, events);
  rcc.write(Rcc::kApb2Enr, apb2enr::kUsart1, 4, clock.now());
  Usart usart{kUsart1Slot, reporter, rcc, irq};
  usart.write(Usart::kBrr, c.brr, 4, clock.now());
  usart.write(Usart::kCr2, c.cr2, 4, clock.now());
  usart.write(Usart::kCr1, c.cr1 | Usart::kUe | Usart::kTe, 4, clock.now());
  EXPECT_EQ(usart.baud(), c.baud);
  EXPECT_EQ(usart.char_time(), c.char_time);
  // The idle frame sent on enabling lasts exactly one frame.
  EXPECT_EQ(usart.next_event(), clock.now() + c.char_time);
}

INSTANTIATE_TEST_SUITE_P(
    Usart, UsartBaud,
    ::testing::Values(BaudCase{"brr_0x271_at_72mhz", true, 0x271, 0, 0, 115200, 6250},
                      BaudCase{"brr_0x271_on_hsi", false, 0x271, 0, 0, 12800, 56250},
                      BaudCase{"brr_0x45_on_hsi", false, 0x45, 0, 0, 115942, 6210},
                      BaudCase{"9600", true, 0x1D4C, 0, 0, 9600, 75000},
                      BaudCase{"nine_data_bits", true, 0x271, Usart::kM | Usart::kPce, 0, 115200, 6875},
                      BaudCase{"two_stop_bits", true, 0x271, 0, 2u << 12, 115200, 6875},
                      BaudCase{"half_stop_bit", true, 0x271, 0, 1u << 12, 115200, 5938}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(UsartTest, EnablingSendsAnIdleFrameBeforeTheFirstCharacter) {
  open();
  Cycles t = clock.now();
  usart.write(Usart::kDr, 'K', 2, clock.now());
  EXPECT_FALSE(sr() & Usart::kTxe);  // waits behind the idle frame
  EXPECT_EQ(events.take_flag_change(), t + kChar);
  run_to(t + 3 * kChar);
  EXPECT_EQ(sent, (std::vector<Sent>{{'K', 115200, t + 2 * kChar}}));
}

// What a check reads on PA9: the frame bit by bit (start, data LSB first,
// stop), high while idle, nothing while the transmitter is off.
TEST_F(UsartTest, TxLevelDrawsTheFrameBitByBit) {
  EXPECT_EQ(usart.tx_level(clock.now()), std::nullopt) << "UE and TE clear";
  open();
  EXPECT_EQ(usart.tx_level(clock.now()), true) << "the idle frame after enabling";
  run_to(clock.now() + kChar);
  Cycles t0 = clock.now();
  usart.write(Usart::kDr, 0xA6, 2, clock.now());  // 1010 0110: bits 0..7 = 0 1 1 0 0 1 0 1
  const bool expected[10] = {false, false, true, true, false, false, true, false, true, true};
  std::string seen, want;
  for (unsigned bit = 0; bit < 10; ++bit) {
    Cycles middle = t0 + (2 * bit + 1) * kChar / 20;  // the middle of each bit time
    seen += usart.tx_level(middle).value_or(false) ? '1' : '0';
    want += expected[bit] ? '1' : '0';
  }
  EXPECT_EQ(seen, want) << "start bit, 8 data bits LSB first, stop bit";
  run_to(t0 + kChar);
  EXPECT_EQ(usart.tx_level(clock.now()), true) << "idle after the stop bit";
  usart.write(Usart::kCr1, Usart::kUe | Usart::kRe, 2, clock.now());
  EXPECT_EQ(usart.tx_level(clock.now()), std::nullopt) << "TE clear";
}

TEST_F(UsartTest, BackToBackCharactersTxeTcAndFastForward) {
  open();
  run_to(clock.now() + kChar);
  Cycles t0 = clock.now();

  sr();  // the firmware's previous poll saw TC: the next DR write clears it
  usart.write(Usart::kDr, 'A', 2, clock.now());
  EXPECT_EQ(sr() & (Usart::kTxe | Usart::kTc), Usart::kTxe);  // straight into the shift register
  EXPECT_EQ(events.take_flag_change(), kNever);               // TXE set: nothing to wait for

  usart.write(Usart::kDr, 'B', 2, clock.now());
  EXPECT_FALSE(sr() & Usart::kTxe);
  EXPECT_EQ(events.take_flag_change(), t0 + kChar);  // polled TXE: jump to its rise

  run_to(t0 + kChar - 1);
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(sr() & Usart::kTxe);
  run_to(t0 + kChar);
  EXPECT_EQ(sent, (std::vector<Sent>{{'A', 115200, t0 + kChar}}));
  EXPECT_EQ(sr() & (Usart::kTxe | Usart::kTc), Usart::kTxe);
  // Only a repeated SR read counts as a TC poll.
  events.take_flag_change();
  sr();
  EXPECT_EQ(events.take_flag_change(), t0 + 2 * kChar);

  run_to(t0 + 2 * kChar);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], (Sent{'B', 115200, t0 + 2 * kChar}));
  EXPECT_EQ(sr() & (Usart::kTxe | Usart::kTc), Usart::kTxe | Usart::kTc);
}

TEST_F(UsartTest, TransmitterBusyUntilTheLastStopBitOfData) {
  open();
  EXPECT_FALSE(usart.transmitting()) << "the idle frame after enabling carries no data";
  run_to(clock.now() + kChar);
  Cycles t0 = clock.now();
  usart.write(Usart::kDr, 'A', 2, clock.now());
  usart.write(Usart::kDr, 'B', 2, clock.now());
  for (Cycles t : {t0, t0 + kChar, t0 + 2 * kChar - 1}) {
    run_to(t);
    EXPECT_TRUE(usart.transmitting()) << "at " << t - t0;
  }
  run_to(t0 + 2 * kChar);
  EXPECT_FALSE(usart.transmitting());
  EXPECT_EQ(sent.size(), 2u);

  // Data that cannot leave (TE cleared) keeps the transmitter busy.
  usart.write(Usart::kCr1, Usart::kUe | Usart::kRe, 2, clock.now());
  usart.write(Usart::kDr, 'C', 2, clock.now());
  run_to(clock.now() + 10 * kChar);
  EXPECT_TRUE(usart.transmitting());
}

TEST_F(UsartTest, TcClearsOnlyBySrReadThenDrWriteOrWritingZero) {
  open();
  run_to(clock.now() + kChar);
  usart.write(Usart::kDr, '1', 2, clock.now());  // no SR read before: TC stays set
  EXPECT_TRUE(usart.read(Usart::kSr, 2, clock.now()) & Usart::kTc);
  usart.write(Usart::kDr, '2', 2, clock.now());  // after the SR read: cleared
  EXPECT_FALSE(usart.read(Usart::kSr, 2, clock.now()) & Usart::kTc);
  run_to(clock.now() + 3 * kChar);
  EXPECT_TRUE(sr() & Usart::kTc);
  usart.write(Usart::kSr, ~Usart::kTc & 0x3FFu, 2, clock.now());
  EXPECT_FALSE(sr() & Usart::kTc);
  EXPECT_TRUE(sr() & Usart::kTxe);  // read-only bits unaffected
}

TEST_F(UsartTest, ReceiveRaisesRxneAndTheInterruptLine) {
  open();
  EXPECT_FALSE(irq.high(irq::kUsart1));
  usart.receive(0x5A, clock.now());
  EXPECT_EQ(events.next[1], clock.now() + kChar) << "the scheduler was told of the idle line";
  EXPECT_TRUE(sr() & Usart::kRxne);
  EXPECT_TRUE(irq.high(irq::kUsart1));
  EXPECT_EQ(usart.read(Usart::kDr, 2, clock.now()), 0x5Au);
  EXPECT_FALSE(sr() & Usart::kRxne);
  EXPECT_FALSE(irq.high(irq::kUsart1));
  // The line stays quiet for a frame: IDLE.
  run_to(clock.now() + kChar);
  EXPECT_TRUE(sr() & Usart::kIdle);
}

TEST_F(UsartTest, OverrunKeepsTheFirstByteUntilSrThenDrRead) {
  open();
  usart.receive(0x11, clock.now());
  usart.receive(0x22, clock.now());
  EXPECT_TRUE(reporter.contains("USART1", "overrun: byte 0x22 lost"));
  // Looking at the flags from outside is not an SR read: it clears nothing.
  EXPECT_EQ(usart.status() & (Usart::kRxne | Usart::kOre), Usart::kRxne | Usart::kOre);
  // A DR read without the SR read before it leaves ORE standing.
  EXPECT_EQ(usart.read(Usart::kDr, 2, clock.now()), 0x11u);
  EXPECT_TRUE(irq.high(irq::kUsart1));  // RXNE gone, ORE still raises the line
  EXPECT_EQ(sr() & (Usart::kRxne | Usart::kOre), Usart::kOre);
  usart.read(Usart::kDr, 2, clock.now());  // completes the SR-then-DR sequence
  EXPECT_FALSE(sr() & Usart::kOre);
  EXPECT_FALSE(irq.high(irq::kUsart1));
}

TEST_F(UsartTest, ReceiverOffLosesTheByte) {
  usart.write(Usart::kCr1, Usart::kUe | Usart::kTe, 2, clock.now());
  usart.receive(0x33, clock.now());
  EXPECT_FALSE(sr() & Usart::kRxne);
  EXPECT_TRUE(reporter.contains("USART1", "receiver off"));
}

TEST_F(UsartTest, TransmitInterruptsFollowTxeAndTc) {
  open();
  run_to(clock.now() + kChar);
  usart.write(Usart::kCr1, usart.read(Usart::kCr1, 2, clock.now()) | Usart::kTxeie, 2, clock.now());
  EXPECT_TRUE(irq.high(irq::kUsart1));
  sr();  // so that the DR write clears TC
  usart.write(Usart::kDr, 'a', 2, clock.now());
  usart.write(Usart::kDr, 'b', 2, clock.now());
  EXPECT_FALSE(irq.high(irq::kUsart1));
  run_to(clock.now() + kChar);
  EXPECT_TRUE(irq.high(irq::kUsart1));
  usart.write(Usart::kCr1, Usart::kUe | Usart::kTe | Usart::kTcie, 2, clock.now());
  EXPECT_FALSE(irq.high(irq::kUsart1));
  run_to(clock.now() + kChar);
  EXPECT_TRUE(irq.high(irq::kUsart1));
}

TEST_F(UsartTest, DataWrittenBeforeEnableWaitsForTheTransmitter) {
  usart.write(Usart::kBrr, 0x271, 2, clock.now());
  usart.write(Usart::kCr1, Usart::kUe, 2, clock.now());
  usart.write(Usart::kDr, 'w', 2, clock.now());
  EXPECT_TRUE(reporter.contains("USART1", "TE clear"));
  run_to(clock.now() + 5 * kChar);
  EXPECT_TRUE(sent.empty());
  Cycles t = clock.now();
  usart.write(Usart::kCr1, Usart::kUe | Usart::kTe, 2, clock.now());
  run_to(t + 5 * kChar);
  EXPECT_EQ(sent, (std::vector<Sent>{{'w', 115200, t + 2 * kChar}}));
}

TEST_F(UsartTest, ParityReplacesTheTopDataBit) {
  usart.write(Usart::kBrr, 0x271, 2, clock.now());
  usart.write(Usart::kCr1, Usart::kUe | Usart::kTe | Usart::kPce, 2, clock.now());  // 7 data bits, even parity
  run_to(clock.now() + kChar);
  usart.write(Usart::kDr, 0x01, 2, clock.now());  // one 1-bit: parity 1
  usart.write(Usart::kDr, 0xFF, 2, clock.now());  // 0x7F: seven 1-bits: parity 1
  run_to(clock.now() + 2 * kChar);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].byte, 0x81u);
  EXPECT_EQ(sent[1].byte, 0xFFu);
}

}  // namespace
}  // namespace kestrel::sim::soc
