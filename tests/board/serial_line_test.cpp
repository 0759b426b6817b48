// The board's debug serial line as the firmware meets it: bytes of the
// scenario's serial input arrive one character time apart at the rate USART1
// runs at, and a run whose main returns ends only once the last character
// has left the transmitter.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "sim/run/scenario_run.h"
#include "tests/support/board_harness.h"

namespace kestrel::test {
namespace {

using sim::Cycles;
using sim::RunEnd;
using sim::soc::Usart;

// Ten bits (start, 8 data, stop) at `baud`, in 72 MHz core cycles.
constexpr Cycles char_cycles(std::uint32_t baud) { return 10ull * sim::kCoreHz / baud; }

struct ReceiveCase {
  const char* what;
  std::uint16_t brr;  // written over the firmware's setting once it is made; 0 keeps it
  Cycles expected_gap;
};

void PrintTo(const ReceiveCase& c, std::ostream* os) { *os << c.what; }

class SerialInput : public ::testing::TestWithParam<ReceiveCase> {};

// The firmware's receive interrupt (read SR, then DR) must run once for each
// byte, and never find a byte lost to an overrun.
TEST_P(SerialInput, BytesArriveOneCharacterApartAndTheReceiveInterruptTakesEach) {
  const ReceiveCase& c = GetParam();
  // Two entries at the same instant: the second follows the first on the line.
  BoardHarness h(scenario_from("serial_input:\n"
                               "  - { at: 400ms, text: \"hello\\r\" }\n"
                               "  - { at: 400ms, bytes: [0x41, 0x42] }\n"),
                 firmware_file("kestrel.elf"));
  sim::Board& board = h.board();
  sim::CortexM3& cpu = board.cpu();
  const std::uint32_t handler = h.image().address_of("USART1_IRQHandler");
  const std::uint32_t after_usart_setup = h.image().address_of("I2C_Config");
  cpu.watch(handler);
  cpu.watch(after_usart_setup);

  std::vector<Cycles> taken;
  bool overrun = false;
  for (;;) {
    RunEnd end = board.run_until(sim::cycles_from_ms(450));
    if (end == RunEnd::TimeLimit) break;
    ASSERT_EQ(end, RunEnd::Watchpoint) << board.fault_report();
    if (cpu.watch_hit() == after_usart_setup) {
      if (c.brr) board.soc().usart1.write(Usart::kBrr, c.brr, 4, board.clock().now());
      cpu.unwatch(after_usart_setup);
      continue;
    }
    taken.push_back(board.clock().now());
    overrun |= (board.soc().usart1.status() & Usart::kOre) != 0;
  }
  EXPECT_FALSE(overrun);
  EXPECT_FALSE(board.reporter().contains("USART1", "overrun"));
  ASSERT_EQ(taken.size(), 8u) << "one interrupt per byte of \"hello\\r\" and 0x41 0x42";
  EXPECT_GE(taken[0], sim::cycles_from_ms(400));
  std::string gaps;
  for (std::size_t i = 1; i < taken.size(); ++i) {
    Cycles gap = taken[i] - taken[i - 1];
    gaps += std::to_string(gap) + " ";
    // The interrupt is taken at the next instruction boundary after the stop
    // bit: the spacing of the bytes shows through within a few cycles.
    EXPECT_NEAR(double(gap), double(c.expected_gap), 64.0) << "byte " << i;
  }
  std::printf("%s: receive interrupt at %.6f s, then every %s cycles\n", c.what, sim::seconds_from_cycles(taken[0]),
              gaps.c_str());
}

INSTANTIATE_TEST_SUITE_P(Rates, SerialInput,
                         ::testing::Values(ReceiveCase{"115200 baud as the firmware sets it", 0, char_cycles(115200)},
                                           // BRR = 72 MHz / 9600
                                           ReceiveCase{"9600 baud", 7500, char_cycles(9600)}),
                         [](const auto& info) { return info.param.brr ? std::string("Brr9600") : std::string("Firmware"); });

// Bytes from a host (Board::send_serial) join the scenario's input: each
// entry whole, in the order of their times, one character time apart.
TEST(SerialInputFromAHost, EntriesMergeWithTheScenarioInputInTimeOrder) {
  BoardHarness h(scenario_from("serial_input:\n  - { at: 400ms, text: \"ab\" }\n"), firmware_file("kestrel.elf"));
  sim::Board& board = h.board();
  const std::uint32_t handler = h.image().address_of("USART1_IRQHandler");
  board.cpu().watch(handler);
  board.send_serial({'z'}, sim::cycles_from_ms(350));
  std::vector<Cycles> taken;
  auto run_to = [&](Cycles until) {
    for (;;) {
      RunEnd end = board.run_until(until);
      if (end == RunEnd::TimeLimit) return;
      ASSERT_EQ(end, RunEnd::Watchpoint) << board.fault_report();
      taken.push_back(board.clock().now());
    }
  };
  run_to(sim::cycles_from_ms(400));
  // Sent at 400 ms, the same time as the scenario's entry: after it.
  board.send_serial({'x', 'y'}, board.clock().now());
  EXPECT_EQ(board.serial_input_pending(), 3u) << "\"a\" has just arrived";
  run_to(sim::cycles_from_ms(450));
  EXPECT_EQ(board.serial_input_pending(), 0u);
  ASSERT_EQ(taken.size(), 5u);
  EXPECT_NEAR(double(taken[0]), double(sim::cycles_from_ms(350)), 64.0);
  EXPECT_NEAR(double(taken[1]), double(sim::cycles_from_ms(400)), 64.0);
  for (std::size_t i = 2; i < taken.size(); ++i)
    EXPECT_NEAR(double(taken[i] - taken[i - 1]), double(char_cycles(115200)), 64.0) << "byte " << i;
}

// A scenario's serial input can follow a wait's match: the first byte has
// arrived, and the firmware's receive interrupt runs, at the step's time,
// which counts from the match.
TEST(SerialInput, StepInputFollowsTheMatchOfAWait) {
  sim::Scenario scenario = scenario_from("steps:\n"
                                         "  - { wait_serial: \"ID is 104\", timeout: 3s }\n"
                                         "  - { at: 2ms, send_serial: [0x41, 0x0D] }\n");
  BoardHarness h(scenario, firmware_file("kestrel.elf"));
  sim::Board& board = h.board();
  sim::SerialWatch watch;
  sim::ScenarioRun run(board, scenario.steps, watch);
  const std::uint32_t handler = h.image().address_of("USART1_IRQHandler");
  board.cpu().watch(handler);
  // The run stops at the watched handler: the first byte was taken.
  ASSERT_EQ(run.run(sim::cycles_from_ms(3000)), RunEnd::Watchpoint) << board.fault_report();
  ASSERT_EQ(board.cpu().watch_hit(), handler);
  std::vector<sim::CheckOutcome> outcomes = run.outcomes();
  ASSERT_EQ(outcomes.size(), 2u);
  ASSERT_EQ(outcomes[0].verdict, sim::CheckOutcome::Verdict::Passed) << outcomes[0].message;
  Cycles match = *outcomes[0].at;
  EXPECT_EQ(outcomes[1].at, match + sim::cycles_from_ms(2));
  // As in the scenario's serial_input, the first byte has arrived (its stop
  // bit ends) at the step's time.
  Cycles arrived = match + sim::cycles_from_ms(2);
  EXPECT_GE(board.clock().now(), arrived);
  EXPECT_LT(board.clock().now(), arrived + 64);
}

// A board stopped at main with the console set up as the firmware sets it.
struct ConsoleReady {
  ConsoleReady() : h(scenario_from("sensor: { present: false }")) {
    h.boot_to_main();
    h.fw().call("USART_Config");
  }

  // Enters `function` with a return into main_exit, as if main had called
  // it last and then returned.
  void call_then_return_from_main(const std::string& function, std::uint32_t r0) {
    sim::CortexM3& cpu = h.board().cpu();
    cpu.set_reg(0, r0);
    cpu.set_reg(1, 0);
    cpu.set_reg(13, cpu.read32(0) & ~7u);
    cpu.set_reg(14, h.fw().address("main_exit") | 1);
    cpu.set_reg(15, h.fw().address(function));
  }

  BoardHarness h;
};

TEST(MainReturn, RunEndsWhenTheLastCharacterHasLeftTheTransmitter) {
  ConsoleReady fresh;
  // fputc returns as soon as its byte is in the shift register.
  fresh.call_then_return_from_main("fputc", 'Z');
  sim::Board& board = fresh.h.board();
  ASSERT_EQ(board.run_for(sim::cycles_from_ms(1000)), RunEnd::MainReturned) << board.fault_report();
  EXPECT_EQ(board.console().transcript().back(), 'Z');
  EXPECT_FALSE(board.soc().usart1.transmitting());
  EXPECT_TRUE(board.soc().usart1.status() & Usart::kTc);
  ASSERT_TRUE(board.main_returned_at());
  Cycles waited = board.clock().now() - *board.main_returned_at();
  EXPECT_GT(waited, 0u);
  EXPECT_LE(waited, char_cycles(115200));
  // The run has ended: nothing more happens.
  EXPECT_EQ(board.run_for(sim::cycles_from_ms(10)), RunEnd::MainReturned);
}

// A character that can never leave (TE cleared with data in DR) ends the run
// as soon as nothing more can happen, and at the latest after the bound while
// the 1 ms tick keeps the board busy.
TEST(MainReturn, WaitForATransmitterThatCannotSendIsBounded) {
  for (bool ticking : {false, true}) {
    SCOPED_TRACE(ticking ? "SysTick running" : "nothing running");
    ConsoleReady fresh;
    sim::Board& board = fresh.h.board();
    if (ticking) {
      fresh.h.fw().call("SysTick_Init");
      board.cpu().systick().write(0, board.cpu().systick().read(0, board.clock().now()) | sim::SysTick::kCsrEnable, board.clock().now());
    }
    Usart& usart = board.soc().usart1;
    usart.write(Usart::kCr1, Usart::kUe | Usart::kRe, 4, board.clock().now());
    usart.write(Usart::kDr, 'C', 4, board.clock().now());
    fresh.call_then_return_from_main("main_exit", 0);
    ASSERT_EQ(board.run_for(sim::cycles_from_ms(1000)), RunEnd::MainReturned) << board.fault_report();
    EXPECT_TRUE(usart.transmitting());
    Cycles waited = board.clock().now() - *board.main_returned_at();
    if (ticking) {
      // The core stops at the first instruction boundary past the bound.
      EXPECT_GE(waited, sim::Board::kSerialDrainLimit);
      EXPECT_LT(waited, sim::Board::kSerialDrainLimit + 64);
    } else {
      EXPECT_LT(waited, char_cycles(115200)) << "only the idle frame sent on enabling was left to finish";
    }
    EXPECT_EQ(board.console().transcript().find('C'), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrel::test
