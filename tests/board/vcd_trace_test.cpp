// Value change dumps of the board's wires: the file's format read back by a
// small VCD reader, frames of serial characters, the order of changes handed
// in late, the bus lines over a real register read, and repeatability.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/board/vcd_trace.h"
#include "tests/support/board_harness.h"

namespace kestrel::test {
namespace {

using sim::BoardSignal;
using sim::BoardTrace;
using sim::Cycles;

// What a VCD reader sees: wires by name, their values at the first
// timestamp, and every later change in file order.
struct Dump {
  struct Change {
    std::uint64_t ns;
    std::string wire;
    char value;
    bool operator==(const Change&) const = default;
  };
  std::string timescale;
  std::map<std::string, char> initial;
  std::vector<Change> changes;
  std::uint64_t end_ns = 0;  // last timestamp

  std::vector<Change> of(const std::string& wire) const {
    std::vector<Change> out;
    for (const auto& c : changes)
      if (c.wire == wire) out.push_back(c);
    return out;
  }
};

std::ostream& operator<<(std::ostream& os, const Dump::Change& c) {
  return os << "#" << c.ns << " " << c.wire << "=" << c.value;
}

// Reads the subset of IEEE 1364 VCD that viewers rely on, and rejects what
// they would: undeclared identifiers, timestamps going backwards, values
// outside 0/1/x/z, changes before the definitions end.
Dump read_vcd(const std::string& text) {
  Dump d;
  std::istringstream in(text);
  std::map<std::string, std::string> names;  // identifier -> wire name
  std::string tok;
  bool defined = false, in_dumpvars = false, any_time = false;
  std::uint64_t now = 0;
  auto skip_to_end = [&](std::vector<std::string>* words) {
    std::string w;
    while (in >> w && w != "$end")
      if (words) words->push_back(w);
    if (w != "$end") throw std::runtime_error("unterminated section");
  };
  while (in >> tok) {
    if (!defined) {
      std::vector<std::string> words;
      if (tok == "$var") {
        skip_to_end(&words);
        if (words.size() != 4 || words[0] != "wire" || words[1] != "1") throw std::runtime_error("bad $var");
        if (names.count(words[2])) throw std::runtime_error("identifier used twice: " + words[2]);
        names[words[2]] = words[3];
      } else if (tok == "$timescale") {
        skip_to_end(&words);
        for (auto& w : words) d.timescale += w;
      } else if (tok == "$enddefinitions") {
        skip_to_end(nullptr);
        defined = true;
      } else if (tok == "$version" || tok == "$comment" || tok == "$date" || tok == "$scope" || tok == "$upscope") {
        skip_to_end(nullptr);
      } else {
        throw std::runtime_error("unexpected '" + tok + "' in the header");
      }
      continue;
    }
    if (tok == "$dumpvars") {
      in_dumpvars = true;
    } else if (tok == "$end" && in_dumpvars) {
      in_dumpvars = false;
    } else if (tok[0] == '#') {
      std::uint64_t t = std::stoull(tok.substr(1));
      if (any_time && t <= now) throw std::runtime_error("timestamp " + tok + " does not increase");
      now = t;
      any_time = true;
    } else {
      char v = tok[0];
      if (v != '0' && v != '1' && v != 'x' && v != 'z') throw std::runtime_error("bad value change '" + tok + "'");
      auto it = names.find(tok.substr(1));
      if (it == names.end()) throw std::runtime_error("undeclared identifier in '" + tok + "'");
      if (!any_time) throw std::runtime_error("value change before any timestamp");
      if (in_dumpvars)
        d.initial[it->second] = v;
      else
        d.changes.push_back({now, it->second, v});
    }
  }
  if (!defined) throw std::runtime_error("no $enddefinitions");
  if (d.initial.size() != names.size()) throw std::runtime_error("$dumpvars does not give every wire");
  d.end_ns = now;
  return d;
}

std::uint64_t ns(Cycles c) { return sim::vcd_ns_from_cycles(c); }

std::array<bool, sim::kBoardSignals> all_high() {
  std::array<bool, sim::kBoardSignals> a{};
  a.fill(true);
  return a;
}

TEST(VcdTrace, HeaderDeclaresTheBoardWiresAndInitialValues) {
  std::ostringstream out;
  auto initial = all_high();
  initial[static_cast<int>(BoardSignal::LcdReset)] = false;
  BoardTrace trace(out, initial);
  trace.finish(100);
  EXPECT_EQ(out.str(),
            "$version kestrel-sim $end\n"
            "$comment board time in 72 MHz core cycles, each written as 125/9 ns rounded to the nearest ns $end\n"
            "$timescale 1ns $end\n"
            "$scope module board $end\n"
            "$var wire 1 ! SCL $end\n"
            "$var wire 1 \" SDA $end\n"
            "$var wire 1 # LED_RED $end\n"
            "$var wire 1 $ LED_GREEN $end\n"
            "$var wire 1 % LED_BLUE $end\n"
            "$var wire 1 & FLASH_CS $end\n"
            "$var wire 1 ' LCD_RST $end\n"
            "$var wire 1 ( LCD_BL $end\n"
            "$var wire 1 ) USART1_TX $end\n"
            "$upscope $end\n"
            "$enddefinitions $end\n"
            "#0\n$dumpvars\n1!\n1\"\n1#\n1$\n1%\n1&\n0'\n1(\n1)\n$end\n"
            "#1389\n");  // 100 cycles = 1388.9 ns
}

TEST(VcdTrace, TimesAreCyclesRoundedToTheNearestNanosecond) {
  struct Case {
    Cycles cycles;
    std::uint64_t ns;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 14}, Case{9, 125}, Case{625, 8681}, Case{72'000'000, 1'000'000'000}})
    EXPECT_EQ(sim::vcd_ns_from_cycles(c.cycles), c.ns) << c.cycles << " cycles";
}

// An LED lit and put out while a character goes out: the character is only
// handed in when its stop bit has ended, after the LED's first change, and
// still lands in time order.
TEST(VcdTrace, LedChangesAndASerialFrameInTimeOrder) {
  std::ostringstream out;
  BoardTrace trace(out, all_high());
  const Cycles t0 = 10'000, bit = 625;  // 115200 baud
  trace.level(BoardSignal::LedRed, false, t0 + 1000);
  trace.level(BoardSignal::LedRed, false, t0 + 1100);  // no change: nothing written
  trace.serial('A', 115200, t0 + 10 * bit);         // 0x41: bits 1,0,0,0,0,0,1,0 LSB first
  trace.level(BoardSignal::LedRed, true, t0 + 7000);
  trace.finish(t0 + 8000);

  Dump d = read_vcd(out.str());
  EXPECT_EQ(d.timescale, "1ns");
  EXPECT_EQ(d.initial.at("USART1_TX"), '1');
  using C = Dump::Change;
  std::vector<C> expected = {
      {ns(t0), "USART1_TX", '0'},            // start bit
      {ns(t0 + 1 * bit), "USART1_TX", '1'},  // bit 0
      {ns(t0 + 1000), "LED_RED", '0'},
      {ns(t0 + 2 * bit), "USART1_TX", '0'},  // bits 1..5
      {ns(t0 + 7 * bit), "USART1_TX", '1'},  // bit 6
      {ns(t0 + 8 * bit), "USART1_TX", '0'},  // bit 7
      {ns(t0 + 9 * bit), "USART1_TX", '1'},  // stop bit, then idle
      {ns(t0 + 7000), "LED_RED", '1'},
  };
  EXPECT_EQ(d.changes, expected);
  EXPECT_EQ(d.end_ns, ns(t0 + 8000));
  EXPECT_EQ(trace.writer().late_changes(), 0u);
}

TEST(VcdTrace, ChangesBeyondTheWindowOrTheEndAreHandledVisibly) {
  std::ostringstream out;
  BoardTrace trace(out, all_high(), 0, /*window=*/100);
  trace.level(BoardSignal::FlashCs, false, 1000);
  trace.level(BoardSignal::FlashCs, true, 2000);  // 1000 is now older than the window: written
  trace.level(BoardSignal::LcdBacklight, false, 500);  // older than what was written
  trace.level(BoardSignal::LedBlue, false, 9000);  // after the end
  trace.finish(5000);

  Dump d = read_vcd(out.str());
  using C = Dump::Change;
  // The late change is written at the last written time, and counted.
  EXPECT_EQ(d.changes, (std::vector<C>{{ns(1000), "FLASH_CS", '0'}, {ns(1000), "LCD_BL", '0'},
                                       {ns(2000), "FLASH_CS", '1'}}));
  EXPECT_EQ(trace.writer().late_changes(), 1u);
  EXPECT_EQ(d.end_ns, ns(5000));
}

TEST(VcdTrace, BadWiresAndValuesAreRefused) {
  std::ostringstream out;
  sim::VcdWriter vcd(out);
  unsigned a = vcd.add_wire("A");
  EXPECT_THROW(vcd.add_wire("A"), std::invalid_argument);
  EXPECT_THROW(vcd.add_wire("two words"), std::invalid_argument);
  EXPECT_THROW(vcd.add_wire(""), std::invalid_argument);
  EXPECT_THROW(vcd.add_wire("B", '2'), std::invalid_argument);
  EXPECT_THROW(vcd.change(a, 'q', 0), std::invalid_argument);
  EXPECT_THROW(vcd.change(7, '1', 0), std::out_of_range);
  vcd.change(a, '1', 10);
  EXPECT_THROW(vcd.add_wire("C"), std::logic_error);
  vcd.finish(20);
  EXPECT_THROW(vcd.change(a, '0', 30), std::logic_error);
}

// The LED's story in words, one time format: the periods it was lit.
TEST(LedTimeline, TellsWhenTheLedWasLitInWords) {
  sim::Led led("red");
  EXPECT_EQ(sim::led_timeline_text(led), "red: dark throughout");
  led.mcu_drive_changed(sim::PinDrive::Low, 1546'920);  // 21.485 ms
  EXPECT_EQ(sim::led_timeline_text(led), "red: lit from 0.021485 s until the end");
  led.mcu_drive_changed(sim::PinDrive::High, 1547'064);  // 21.487 ms
  EXPECT_EQ(sim::led_timeline_text(led), "red: lit from 0.021485 s to 0.021487 s");
  // A pin toggled by consecutive writes: both ends print alike, so the length is given.
  led.mcu_drive_changed(sim::PinDrive::Low, 72'000'000);
  led.mcu_drive_changed(sim::PinDrive::High, 72'000'009);
  EXPECT_EQ(sim::led_timeline_text(led), "red: lit 2 times, from 0.021485 s to 0.021487 s, for 125 ns at 1.000000 s");
  for (int i = 2; i < 20; ++i) led.mcu_drive_changed(i % 2 ? sim::PinDrive::High : sim::PinDrive::Low, i * 72'000'000ull);
  EXPECT_EQ(sim::led_timeline_text(led, 3),
            "red: lit 11 times, from 0.021485 s to 0.021487 s, for 125 ns at 1.000000 s, ... 8 more ..., "
            "from 18.000000 s to 19.000000 s");
}

// The bus lines as the wire has them over a register read of the sensor's
// identity, decoded from the dump alone: the address bytes, the sensor's
// acknowledges and the byte it sends (SDA driven from its side, in answer
// to SCL edges), or nobody answering when the sensor is absent, or SDA held
// low by a fault from one bit's slot to the low half of the next bit's (a
// written bit takes 3.9 us, SCL high for its last 1.3 us; a bit read 2.7 us,
// SCL high for its second half).
TEST(VcdTraceOnTheBoard, BusLinesShowTheSensorsSideOfARegisterRead) {
  struct Case {
    const char* scenario;
    std::uint32_t reg;
    // SDA at each rising SCL edge, one string from each START or repeated
    // START: 8 bits and the acknowledge (0) per byte, and last SDA as SCL
    // rises ahead of the repeated START (1) or the STOP (0).
    std::vector<std::string> transfers;
  };
  const std::vector<Case> cases = {
      // 0xD0+ 0x75+ Sr 0xD1+ [0x68]- P
      {"", 0x75, {"11010000" "0" "01110101" "0" "1", "11010001" "0" "01101000" "1" "0"}},
      // 0xD0- P
      {"sensor: { present: false }", 0x75, {"11010000" "1" "0"}},
      // 0xD0+ 0x75+ Sr 0xD1+ [0x28]- P: bit 6 of the byte read held low
      {"faults: [{ kind: sda_stuck_low, transfer: 1, byte: 2, bit: 6, for: 7us }]", 0x75,
       {"11010000" "0" "01110101" "0" "1", "11010001" "0" "00101000" "1" "0"}},
      // Register 0xF5 asked for, its first bit held low: 0x75 reaches the sensor.
      {"faults: [{ kind: sda_stuck_low, transfer: 1, byte: 1, bit: 7, for: 5us }]", 0xF5,
       {"11010000" "0" "01110101" "0" "1", "11010001" "0" "01101000" "1" "0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    BoardHarness h(scenario_from(c.scenario));
    h.boot_to_main();
    h.fw().call("I2C_Config");
    std::ostringstream out;
    {
      BoardTrace trace(out, h.board());
      h.fw().call("i2cRead", {0x68, c.reg, 1, h.scratch()});
      trace.finish();
    }
    Dump d = read_vcd(out.str());
    EXPECT_EQ(d.initial.at("SCL"), '1');
    EXPECT_EQ(d.initial.at("SDA"), '1');

    char scl = d.initial.at("SCL"), sda = d.initial.at("SDA");
    std::vector<std::string> transfers;
    for (const auto& ch : d.changes) {
      if (ch.wire == "SDA") {
        if (scl == '1' && sda == '1' && ch.value == '0') transfers.emplace_back();  // (repeated) START
        sda = ch.value;
      } else if (ch.wire == "SCL") {
        if (!transfers.empty() && scl == '0' && ch.value == '1') transfers.back() += sda;
        scl = ch.value;
      }
    }
    EXPECT_EQ(transfers, c.transfers);
    EXPECT_EQ(d.end_ns, ns(h.board().clock().now()));
  }
}

// A trace puts its probes on the pins and takes them off when it finishes:
// the bus goes on working with the wires on the pins alone.
TEST(VcdTraceOnTheBoard, FinishedTraceLeavesTheBusWorking) {
  BoardHarness h;
  h.boot_to_main();
  h.fw().call("I2C_Config");
  h.board().sensor_bus().clear_log();
  std::ostringstream out;
  BoardTrace trace(out, h.board());
  h.fw().call("i2cRead", {0x68, 0x75, 1, h.scratch()});
  trace.finish();
  std::size_t traced = read_vcd(out.str()).of("SCL").size();
  EXPECT_GT(traced, 18u);  // two address bytes and a register number at least

  h.put_bytes(h.scratch(), {0});
  h.fw().call("i2cRead", {0x68, 0x75, 1, h.scratch()});
  EXPECT_EQ(h.get_bytes(h.scratch(), 1), std::vector<std::uint8_t>{0x68});
  EXPECT_EQ(sim::render_wire(h.board().sensor_bus().log_records()),
            "S 0xD0+ 0x75+ Sr 0xD1+ [0x68]- P S 0xD0+ 0x75+ Sr 0xD1+ [0x68]- P");
}

std::string run_with_trace(Cycles duration) {
  BoardHarness h({}, firmware_file("kestrel.elf"));
  std::ostringstream out;
  BoardTrace trace(out, h.board());
  h.board().run_for(duration);
  trace.finish();
  return out.str();
}

TEST(VcdTraceOnTheBoard, SameRunSameFile) {
  // Long enough for the start-up, the first lines on the console and the LEDs.
  const Cycles duration = sim::cycles_from_ms(2600);  // past the first console lines under the cycle model
  std::string first = run_with_trace(duration);
  std::string second = run_with_trace(duration);
  EXPECT_TRUE(first == second) << "the two dumps differ";
  Dump d = read_vcd(first);
  EXPECT_GT(d.of("USART1_TX").size(), 10u);
  EXPECT_FALSE(d.of("LED_RED").empty());
  EXPECT_FALSE(d.of("LCD_RST").empty());
  EXPECT_FALSE(d.of("SCL").empty());
}

}  // namespace
}  // namespace kestrel::test
