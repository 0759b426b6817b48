#include <gtest/gtest.h>

#include "sim/soc/gpio.h"
#include "sim/soc/rcc.h"
#include "sim/soc/stm32f103.h"
#include "soc_fixture.h"

namespace kestrel::sim::soc {
namespace {

struct GpioTest : ::testing::Test {
  Clock clock;
  Reporter reporter{clock};
  Rcc rcc{reporter};
  Gpio gpio{'B', reporter, rcc};
  test::FakeNet net0, net1, net7;

  GpioTest() { rcc.write(Rcc::kApb2Enr, apb2enr::iop('B'), 4, clock.now()); }

  // Sets one pin's 4-bit MODE/CNF field, leaving the others alone.
  void configure(unsigned pin, std::uint32_t nibble) {
    std::uint32_t reg = pin < 8 ? Gpio::kCrl : Gpio::kCrh;
    unsigned shift = 4 * (pin % 8);
    std::uint32_t v = gpio.read(reg, 4, clock.now());
    gpio.write(reg, (v & ~(0xFu << shift)) | (nibble << shift), 4, clock.now());
  }
};

struct ModeCase {
  std::uint32_t nibble;  // CNF[1:0] MODE[1:0]
  bool odr;
  PinMode mode;
  unsigned speed;
  PinDrive drive;
};

class GpioModes : public GpioTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(GpioModes, DecodesModeAndDrive) {
  const ModeCase& c = GetParam();
  gpio.write(Gpio::kOdr, c.odr ? 1u << 5 : 0, 4, clock.now());
  configure(5, c.nibble);
  PinConfig cfg = gpio.config(5);
  EXPECT_EQ(cfg.mode, c.mode) << to_string(cfg.mode);
  EXPECT_EQ(cfg.speed_mhz, c.speed);
  EXPECT_EQ(gpio.drive(5), c.drive);
}

INSTANTIATE_TEST_SUITE_P(
    Gpio, GpioModes,
    ::testing::Values(ModeCase{0x0, true, PinMode::Analog, 0, PinDrive::Floating},
                      ModeCase{0x4, true, PinMode::InputFloating, 0, PinDrive::Floating},
                      ModeCase{0x8, true, PinMode::InputPull, 0, PinDrive::PullUp},
                      ModeCase{0x8, false, PinMode::InputPull, 0, PinDrive::PullDown},
                      ModeCase{0x3, true, PinMode::OutputPushPull, 50, PinDrive::High},
                      ModeCase{0x1, false, PinMode::OutputPushPull, 10, PinDrive::Low},
                      ModeCase{0x6, true, PinMode::OutputOpenDrain, 2, PinDrive::Released},
                      ModeCase{0x7, false, PinMode::OutputOpenDrain, 50, PinDrive::Low},
                      ModeCase{0xB, false, PinMode::AltPushPull, 50, PinDrive::Peripheral},
                      ModeCase{0xF, true, PinMode::AltOpenDrain, 50, PinDrive::Peripheral}));

TEST_F(GpioTest, ResetStateIsFloatingInputs) {
  EXPECT_EQ(gpio.read(Gpio::kCrl, 4, clock.now()), 0x4444'4444u);
  EXPECT_EQ(gpio.read(Gpio::kCrh, 4, clock.now()), 0x4444'4444u);
  for (std::uint8_t p = 0; p < 16; ++p) EXPECT_EQ(gpio.drive(p), PinDrive::Floating);
}

struct SetResetCase {
  const char* what;
  std::uint32_t offset;
  std::uint32_t value;
  unsigned size;
  std::uint32_t odr_after;  // starting from ODR = 0x00F0
};

class GpioSetReset : public GpioTest, public ::testing::WithParamInterface<SetResetCase> {};

TEST_P(GpioSetReset, ChangesOnlyTheMaskedPins) {
  gpio.write(Gpio::kOdr, 0x00F0, 4, clock.now());
  gpio.write(GetParam().offset, GetParam().value, GetParam().size, clock.now());
  EXPECT_EQ(gpio.read(Gpio::kOdr, 4, clock.now()), GetParam().odr_after);
}

INSTANTIATE_TEST_SUITE_P(
    Gpio, GpioSetReset,
    ::testing::Values(SetResetCase{"bsrr_set", Gpio::kBsrr, 0x0000'0101, 4, 0x01F1},
                      SetResetCase{"bsrr_reset", Gpio::kBsrr, 0x0030'0000, 4, 0x00C0},
                      SetResetCase{"bsrr_set_wins", Gpio::kBsrr, 0x0180'0100, 4, 0x0170},
                      // APB2 duplicates a halfword over the word: set and reset of
                      // the same pins, and set wins.
                      SetResetCase{"bsrr_halfword", Gpio::kBsrr, 0x0001, 2, 0x00F1},
                      SetResetCase{"brr", Gpio::kBrr, 0x0000'0090, 4, 0x0060},
                      SetResetCase{"brr_ignores_high_half", Gpio::kBrr, 0xFFFF'0000, 4, 0x00F0}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(GpioTest, NetsHearOnlyRealDriveChanges) {
  gpio.attach(0, &net0, clock.now());
  gpio.attach(1, &net1, clock.now());
  gpio.attach(7, &net7, clock.now());
  ASSERT_EQ(net0.changes.size(), 1u);  // told its starting drive
  EXPECT_EQ(net0.changes[0].first, PinDrive::Floating);
  net0.changes.clear();
  net1.changes.clear();
  net7.changes.clear();

  clock.advance(100);
  configure(0, 0x3);  // PB0 push-pull, ODR 0: Low
  ASSERT_EQ(net0.changes.size(), 1u);
  EXPECT_EQ(net0.changes[0], std::make_pair(PinDrive::Low, Cycles{100}));
  EXPECT_TRUE(net1.changes.empty());

  gpio.write(Gpio::kBrr, 0x1, 4, clock.now());  // already low
  gpio.write(Gpio::kBsrr, 0x1, 4, clock.now());
  gpio.write(Gpio::kBsrr, 0x1, 4, clock.now());  // already high
  ASSERT_EQ(net0.changes.size(), 2u);
  EXPECT_EQ(net0.changes[1].first, PinDrive::High);

  // Open-drain: a high ODR bit releases the pin.
  configure(7, 0x7);
  gpio.write(Gpio::kBsrr, 1u << 7, 4, clock.now());
  gpio.write(Gpio::kBsrr, 1u << (7 + 16), 4, clock.now());
  ASSERT_EQ(net7.changes.size(), 3u);
  EXPECT_EQ(net7.changes[0].first, PinDrive::Low);
  EXPECT_EQ(net7.changes[1].first, PinDrive::Released);
  EXPECT_EQ(net7.changes[2].first, PinDrive::Low);
  EXPECT_TRUE(net1.changes.empty());
}

TEST_F(GpioTest, InputRegisterReadsNetsAndUnwiredPins) {
  gpio.attach(7, &net7, clock.now());
  configure(7, 0x7);               // open-drain output, released
  gpio.write(Gpio::kBsrr, 1u << 7, 4, clock.now());
  net7.wire = false;               // a device holds the line low
  EXPECT_FALSE(gpio.read(Gpio::kIdr, 4, clock.now()) & (1u << 7));
  net7.wire = true;
  EXPECT_TRUE(gpio.read(Gpio::kIdr, 4, clock.now()) & (1u << 7));

  configure(1, 0x3);  // unwired push-pull high reads its own level
  gpio.write(Gpio::kBsrr, 1u << 1, 4, clock.now());
  configure(2, 0x8);  // pull-up
  gpio.write(Gpio::kBsrr, 1u << 2, 4, clock.now());
  configure(3, 0x6);  // unwired released open-drain: nothing pulls it up
  gpio.write(Gpio::kBsrr, 1u << 3, 4, clock.now());
  std::uint32_t idr = gpio.read(Gpio::kIdr, 4, clock.now());
  EXPECT_EQ(idr & 0xEu, 0x6u);

  // Analog mode switches the input trigger off: reads 0 whatever the wire.
  configure(7, 0x0);
  EXPECT_FALSE(gpio.read(Gpio::kIdr, 4, clock.now()) & (1u << 7));
}

TEST_F(GpioTest, OdrReachesTheNetOnlyInModesThatUseIt) {
  gpio.attach(0, &net0, clock.now());
  net0.changes.clear();
  // A floating input ignores its ODR bit; a pull input takes its pull from it.
  gpio.write(Gpio::kBsrr, 0x1, 4, clock.now());
  gpio.write(Gpio::kBrr, 0x1, 4, clock.now());
  EXPECT_TRUE(net0.changes.empty());
  configure(0, 0x8);
  gpio.write(Gpio::kBsrr, 0x1, 4, clock.now());
  ASSERT_EQ(net0.changes.size(), 2u);
  EXPECT_EQ(net0.changes[0].first, PinDrive::PullDown);
  EXPECT_EQ(net0.changes[1].first, PinDrive::PullUp);
  // An alternate-function pin belongs to its peripheral.
  configure(0, 0xB);
  gpio.write(Gpio::kBrr, 0x1, 4, clock.now());
  ASSERT_EQ(net0.changes.size(), 3u);
  EXPECT_EQ(net0.changes[2].first, PinDrive::Peripheral);
}

// A wire that only the pin drives, pulled up otherwise (an LED to the
// supply): the port reads it from the drive and never asks it.
struct PulledUpNet : test::FakeNet {
  mutable unsigned asked = 0;
  bool level(Cycles) const override {
    ++asked;
    return wire;
  }
  bool level_follows_pin() const override { return true; }
};

TEST_F(GpioTest, InputRegisterFollowsAPulledUpWireThroughEveryModeWithoutAskingIt) {
  PulledUpNet led;
  gpio.attach(5, &led, clock.now());
  struct Step {
    std::uint32_t nibble;
    bool odr;
    bool idr;
  };
  const Step steps[] = {
      {0x4, false, true},   // floating input: the pull-up
      {0x3, false, false},  // push-pull low
      {0x3, true, true},    // push-pull high
      {0x7, true, true},    // open-drain released: the pull-up
      {0x7, false, false},  // open-drain low
      {0x8, false, true},   // pull-down input loses against the wire's pull-up
      {0xB, false, true},   // alternate function: no peripheral drives it low here
      {0x1, false, false},  // push-pull low again
      {0x0, false, false},  // analog: the input trigger is off
  };
  for (const Step& s : steps) {
    configure(5, s.nibble);
    gpio.write(s.odr ? Gpio::kBsrr : Gpio::kBrr, 1u << 5, 4, clock.now());
    EXPECT_EQ((gpio.read(Gpio::kIdr, 4, clock.now()) >> 5) & 1u, s.idr ? 1u : 0u) << std::hex << s.nibble;
  }
  EXPECT_EQ(led.asked, 0u);
}

TEST_F(GpioTest, SwappedInNetIsToldNothingAndTakesOverThePin) {
  gpio.attach(7, &net7, clock.now());
  configure(7, 0x7);  // open-drain, low
  net1.changes.clear();
  gpio.swap_net(7, net1);
  EXPECT_TRUE(net1.changes.empty());
  net7.wire = true;
  net1.wire = false;
  gpio.write(Gpio::kBsrr, 1u << 7, 4, clock.now());
  EXPECT_FALSE(gpio.read(Gpio::kIdr, 4, clock.now()) & (1u << 7));
  ASSERT_EQ(net1.changes.size(), 1u);
  EXPECT_EQ(net1.changes[0].first, PinDrive::Released);
  EXPECT_EQ(net7.changes.size(), 2u);  // its starting drive and the mode change, nothing since
  EXPECT_THROW(gpio.swap_net(3, net1), std::logic_error);
}

TEST_F(GpioTest, PortWithItsClockOffIgnoresWritesAndIsReported) {
  Gpio gpioc{'C', reporter, rcc};
  gpioc.write(Gpio::kCrl, 0x3333'3333, 4, clock.now());
  EXPECT_EQ(gpioc.config(0).mode, PinMode::InputFloating);
  EXPECT_EQ(gpioc.read(Gpio::kCrl, 4, clock.now()), 0u);
  EXPECT_TRUE(reporter.contains("GPIOC", "IOPCEN"));
  EXPECT_FALSE(reporter.any_from("GPIOB"));
}

TEST_F(GpioTest, BadPortsAndPinsAreRejected) {
  EXPECT_THROW(Gpio('H', reporter, rcc), std::invalid_argument);
  EXPECT_THROW(gpio.config(16), std::out_of_range);
  EXPECT_THROW(gpio.read(Gpio::kIdr, 3, clock.now()), std::invalid_argument);
}

}  // namespace
}  // namespace kestrel::sim::soc
