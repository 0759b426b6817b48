// Start-up, time base, debug serial port and fault handling of the firmware,
// on the simulated board.
#include <gtest/gtest.h>

#include "tests/support/board_harness.h"

namespace kestrel::test {
namespace {

using sim::cycles_from_ms;
using sim::RunEnd;

// Cortex-M system registers: SysTick control and status, SysTick reload value, and the system
// handler priority word whose top byte is the SysTick priority.
constexpr std::uint32_t kSystCsr = 0xE000E010;
constexpr std::uint32_t kSystRvr = 0xE000E014;
constexpr std::uint32_t kShpr3 = 0xE000ED20;
// Bits 0, 1 and 2 of the SysTick control register: counter running, interrupt on reaching zero,
// and processor clock as the source.
constexpr std::uint32_t kCsrEnable = 1, kCsrTickInt = 2, kCsrClkSource = 4;

// Serial bytes of the sensor-absent start-up, in GBK as the firmware sends them.
const std::string kBanner = "\r\n \xC8\xED\xBC\xFE" "I2C\xB6\xC1\xC8\xA1" "mpu\xCA\xFD\xBE\xDD \r\n";  // 软件I2C读取mpu数据
const std::string kAbsent =
    "\r\n\xC3\xBB\xD3\xD0\xBC\xEC\xB2\xE2\xB5\xBD" "MPU6050\xB4\xAB\xB8\xD0\xC6\xF7\xA3\xA1\r\n";  // 没有检测到MPU6050传感器！

// With no sensor the firmware prints its message and returns from main, so a run has a definite
// end instead of stopping at the time limit.
sim::Scenario absent() { return scenario_from("sensor: { present: false }"); }

std::uint32_t read_reg(BoardHarness& h, std::uint32_t address) { return h.board().cpu().read32(address); }

TEST(Startup, SensorAbsentPathPrintsLightsRedAndReturns) {
  BoardHarness h(absent(), firmware_file("kestrel.elf"));
  // The 3000 ms is only an upper limit. Any other ending, such as a fault or the time running out,
  // aborts the test here and prints the fault report, because the later checks assume a finished
  // run.
  ASSERT_EQ(h.board().run_for(cycles_from_ms(3000)), RunEnd::MainReturned) << h.board().fault_report();
  EXPECT_EQ(h.board().main_result(), 0);
  EXPECT_EQ(h.serial(), kBanner + kAbsent);
  EXPECT_EQ(h.board().console().transcript_utf8(), "\r\n 软件I2C读取mpu数据 \r\n\r\n没有检测到MPU6050传感器！\r\n");
  EXPECT_TRUE(h.board().led(0).lit());
  EXPECT_FALSE(h.board().led(1).lit());
  EXPECT_FALSE(h.board().led(2).lit());
  // PB5 drives low for a few instructions between becoming an output and
  // LED1_OFF (as on the chip), then the LED stays dark until the absent path.
  const auto& red = h.board().led(0).timeline();
  // Must be an ASSERT, since the lines below index entries 0 to 2. The three entries are the brief
  // glitch on, the switch off, and the final switch on.
  ASSERT_EQ(red.size(), 3u);
  EXPECT_FALSE(red[1].lit);
  EXPECT_LT(red[1].when - red[0].when, sim::cycles_from_us(20));
  // The LED may light while the last message is still being sent. That message is 29 bytes long,
  // so 40 character times cover it, yet the limit still falls within the serial output, as banner
  // and message together make 53 bytes.
  EXPECT_GE(red[2].when, h.board().console().last_byte_at() - h.board().soc().usart1.char_time() * 40);
  EXPECT_LE(h.board().stack_high_water(), h.board().stack_size());
}

TEST(Startup, RunsAreDeterministic) {
  // Each call builds its own board, so the two runs share no simulator state and any difference
  // comes from the simulation itself.
  auto run = [] {
    BoardHarness h(sim::load_scenario(std::string(KESTREL_SOURCE_DIR) + "/scenarios/demo.yaml"),
                   firmware_file("kestrel.elf"));
    h.board().run_for(cycles_from_ms(2000));
    return std::make_pair(h.serial(), h.board().lcd().glass());
  };
  auto first = run();
  auto second = run();
  // Guards against a vacuous pass: two runs that printed nothing would also compare equal.
  EXPECT_GT(first.first.size(), 100u);
  EXPECT_EQ(first.first, second.first);
  EXPECT_TRUE(first.second == second.second);
}

// Builds the board directly rather than through the harness, because it has to set
// skip_delay_loops. Serial text, display contents and instruction count must all match between the
// two modes; only the count of skipped delays may differ.
TEST(Startup, SkippingDelayLoopsChangesNothingButSpeed) {
  auto run = [](bool skip) {
    sim::ElfImage image = sim::ElfImage::load(firmware_file("kestrel.elf"));
    sim::BoardOptions options;
    options.scenario = sim::load_scenario(std::string(KESTREL_SOURCE_DIR) + "/scenarios/demo.yaml");
    options.glyph_image = glyph_image_file();
    options.skip_delay_loops = skip;
    sim::Board board(image, options);
    board.run_for(cycles_from_ms(2000));
    return std::make_tuple(board.console().transcript(), board.lcd().glass(), board.cpu().delays_skipped(),
                           board.cpu().instructions());
  };
  auto [serial_fast, glass_fast, skipped, insns_fast] = run(true);
  auto [serial_plain, glass_plain, none, insns_plain] = run(false);
  EXPECT_GT(skipped, 1000u) << "the bus delay is recognised";
  EXPECT_EQ(none, 0u);
  EXPECT_GT(serial_fast.size(), 100u);
  EXPECT_EQ(serial_fast, serial_plain);
  EXPECT_TRUE(glass_fast == glass_plain);
  EXPECT_EQ(insns_fast, insns_plain) << "skipped calls are charged exactly what they would have executed";
}

// GoogleTest constructs a new fixture for each test, so every one starts from its own
// sensor-absent board, run up to main. Firmware variables and registers changed by one test do not
// reach the next.
class FirmwareFunctions : public ::testing::Test {
 protected:
  FirmwareFunctions() : h(absent()) { h.boot_to_main(); }
  sim::Cycles now() { return h.board().clock().now(); }
  BoardHarness h;
};

TEST_F(FirmwareFunctions, SysTickInitProgramsAOneMillisecondTickButLeavesItStopped) {
  h.fw().call("SysTick_Init");
  std::uint32_t csr = read_reg(h, kSystCsr);
  // The mask leaves out the other bits of the register, such as the count flag, which depends on
  // timing.
  EXPECT_EQ(csr & (kCsrEnable | kCsrTickInt | kCsrClkSource), kCsrTickInt | kCsrClkSource);
  // SysTick counts from the reload value down through zero, so a period is reload + 1 cycles:
  // 71999 + 1 = 72000, which is 1 ms at 72 cycles per microsecond.
  EXPECT_EQ(read_reg(h, kSystRvr), 71999u);
  EXPECT_EQ(read_reg(h, kShpr3) >> 24, 0xF0u);
}

TEST_F(FirmwareFunctions, DelaysLastTheirPeriodsAndStopTheCounter) {
  struct Case {
    const char* function;
    std::uint32_t count;
    sim::Cycles expected;
  };
  const Case cases[] = {
      {"Sys_ms", 2, 2 * 72000},
      {"Sys_ms", 0, 0},
      {"Sys_us", 50, 50 * 72},
  };
  for (const auto& c : cases) {
    sim::Cycles start = now();
    h.fw().call(c.function, {c.count});
    sim::Cycles took = now() - start;
    // The periods, plus programming the timer, polling and (for Sys_us) a
    // tick interrupt every period.
    EXPECT_GE(took, c.expected) << c.function << "(" << c.count << ")";
    // Allows half the period again plus 300 cycles of fixed overhead. Sys_ms(2) must take from
    // 144000 to under 216300 cycles, Sys_us(50) from 3600 to under 5700, and Sys_ms(0) under 300.
    EXPECT_LT(took, c.expected + (c.count ? c.expected / 2 : 0) + 300) << c.function << "(" << c.count << ")";
    EXPECT_EQ(read_reg(h, kSystCsr) & kCsrEnable, 0u) << c.function << " leaves SysTick stopped";
  }
}

TEST_F(FirmwareFunctions, TickRunsUntilTheFirstDelayEnds) {
  h.fw().call("SysTick_Init");
  // SysTick_Init leaves the counter stopped, so the test sets the enable bit itself, keeping the
  // other bits as they were.
  h.board().cpu().write32(kSystCsr, read_reg(h, kSystCsr) | kCsrEnable);
  h.fw().write<std::uint32_t>("Task_Delay", 1000, 0);
  h.fw().call("Sys_ms", {5});
  // 5 ms of ticks during the delay (and the few before it).
  std::uint32_t left = h.fw().read<std::uint32_t>("Task_Delay", 0);
  // Each tick takes one off the entry, so 1000 should have dropped to 995 or 994. The sixth tick
  // is allowed for one that falls just outside the 5 ms delay.
  EXPECT_GE(1000u - left, 5u);
  EXPECT_LE(1000u - left, 6u);
  // The delay stopped SysTick: time passes, the countdown does not move.
  h.fw().idle(cycles_from_ms(3));
  EXPECT_EQ(h.fw().read<std::uint32_t>("Task_Delay", 0), left);
}

TEST_F(FirmwareFunctions, TickHandlerCountsDownOnlyNonZeroEntries) {
  struct Case {
    std::uint32_t before[2], after[2];
  };
  // The entries are independent: {1, 7} becomes {0, 6}. A zero entry has to stay zero, since
  // decrementing it would wrap to 0xFFFFFFFF.
  const Case cases[] = {{{3, 0}, {2, 0}}, {{0, 0}, {0, 0}}, {{1, 7}, {0, 6}}};
  for (const auto& c : cases) {
    for (unsigned i = 0; i < 2; ++i) h.fw().write<std::uint32_t>("Task_Delay", c.before[i], i);
    // Calling the handler as an ordinary function gives exactly one countdown step, with no
    // dependence on timer timing.
    h.fw().call("SysTick_Handler");
    for (unsigned i = 0; i < 2; ++i) EXPECT_EQ(h.fw().read<std::uint32_t>("Task_Delay", i), c.after[i]);
  }
}

TEST_F(FirmwareFunctions, MillisecondCounterHelpers) {
  h.fw().write<std::uint32_t>("TimingDelay", 0);
  h.fw().call("TimingDelay_Decrement");
  EXPECT_EQ(h.fw().read<std::uint32_t>("TimingDelay"), 0u);
  h.fw().write<std::uint32_t>("TimingDelay", 2);
  h.fw().call("TimingDelay_Decrement");
  EXPECT_EQ(h.fw().read<std::uint32_t>("TimingDelay"), 1u);

  h.fw().write<std::uint32_t>("g_ul_ms_ticks", 0xFFFFFFFF);
  h.fw().call("TimeStamp_Increment");
  EXPECT_EQ(h.fw().read<std::uint32_t>("g_ul_ms_ticks"), 0u) << "wraps at 2^32";
  h.fw().write<std::uint32_t>("g_ul_ms_ticks", 1234);
  // The count comes back through the pointer argument, here a scratch address in target memory;
  // the return value is a status, 0 in this case.
  EXPECT_EQ(h.fw().call("get_tick_count", {h.scratch()}), 0u);
  EXPECT_EQ(h.board().cpu().read32(h.scratch()), 1234u);
}

TEST_F(FirmwareFunctions, FputcSendsTheLowByteAndWaitsForTheDataRegister) {
  h.fw().call("USART_Config");
  EXPECT_EQ(h.board().soc().usart1.baud(), 115200u);
  sim::Cycles start = now();
  // The return value is the whole argument, 0x1A3, while only its low byte, 0xA3, goes out on the
  // line.
  EXPECT_EQ(h.fw().call("fputc", {0x1A3, 0}), 0x1A3u);
  EXPECT_EQ(h.fw().call("fputc", {'\n', 0}), unsigned('\n'));
  EXPECT_EQ(h.fw().call("fputc", {'x', 0}), unsigned('x'));
  // The third character waited until the first had left the shift register.
  EXPECT_GE(now() - start, h.board().soc().usart1.char_time());
  // Lets the characters still in the transmitter finish before the output is compared. At 115200
  // baud a ten-bit frame takes about 87 us, so 1 ms is ample.
  h.fw().idle(cycles_from_ms(1));
  EXPECT_EQ(h.serial(), "\xA3\nx") << "no carriage return is added";
}

TEST_F(FirmwareFunctions, ReceivedBytesAreDrainedWithoutStoppingTheProgram) {
  h.fw().call("USART_Config");
  for (std::uint8_t b : {0x41, 0x42, 0x43}) {
    h.board().soc().usart1.receive(b, h.board().clock().now());
    // The delay gives the firmware running time between bytes, so each is taken before the next
    // arrives.
    h.fw().call("Sys_ms", {1});  // the receive interrupt is taken meanwhile
  }
  // Interrupt 37 is USART1 on this chip. A request still pending here would mean that the handler
  // had not dealt with the last byte.
  EXPECT_FALSE(h.board().cpu().nvic().pending(sim::kFirstIrq + 37));
  // 0x40013800 is the USART1 status register, and bit 5 is RXNE, set while a received byte waits
  // to be read.
  EXPECT_EQ(h.board().cpu().read32(0x40013800) & (1u << 5), 0u) << "RXNE cleared by the handler";
}

// Input arrives at 2 ms and again at 50 ms, including line-end bytes and 0xFF. The output must
// equal that of a run without input, so nothing may be echoed, lost or reordered.
TEST(Startup, StrayBytesDuringStartupDoNotDisturbTheMainFlow) {
  BoardHarness h(scenario_from("sensor: { present: false }\n"
                               "serial_input:\n"
                               "  - { at: 2ms, text: \"?\" }\n"
                               "  - { at: 50ms, bytes: [0x0D, 0x0A, 0xFF] }\n"),
                 firmware_file("kestrel.elf"));
  ASSERT_EQ(h.board().run_for(cycles_from_ms(3000)), RunEnd::MainReturned) << h.board().fault_report();
  EXPECT_EQ(h.serial(), kBanner + kAbsent);
}

TEST_F(FirmwareFunctions, FaultInAFunctionIsReportedWithItsName) {
  try {
    // get_tick_count stores the count through its argument, so passing an unmapped address makes
    // that store fault. The harness turns the fault into a C++ exception.
    h.fw().call("get_tick_count", {0x30000000});
    FAIL() << "a store to unmapped memory returned";
  } catch (const std::runtime_error& e) {
    std::string msg = e.what();
    // The message must carry three things: the kind and address of the access, the function that
    // made it, and the handler where the firmware ended up.
    EXPECT_NE(msg.find("write to unmapped address 0x30000000"), std::string::npos) << msg;
    EXPECT_NE(msg.find("get_tick_count"), std::string::npos) << msg;
    EXPECT_NE(msg.find("HardFault_Handler"), std::string::npos) << msg;
  }
}

}  // namespace
}  // namespace kestrel::test
