// Scenario files: the shipped scenarios, the full schema, the format's
// reference (scenarios/README.md), and clear errors.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "sim/base/duration.h"
#include "sim/world/motion_world.h"
#include "sim/world/scenario.h"
#include "sim/world/scenario_writer.h"

namespace kestrel::sim {
namespace {

std::string shipped(const char* name) { return std::string(KESTREL_SOURCE_DIR) + "/scenarios/" + name; }

TEST(ScenarioFiles, DemoIsStillThenTiltedAndTurned) {
  Scenario s = load_scenario(shipped("demo.yaml"));
  EXPECT_EQ(s.name, "demo");
  ASSERT_TRUE(s.duration.has_value());
  EXPECT_EQ(*s.duration, cycles_from_ms(10'000));
  EXPECT_TRUE(s.sensor.present);
  EXPECT_TRUE(s.faults.empty());
  MotionWorld w(s);
  EXPECT_EQ(w.board_rate_dps(cycles_from_ms(1000)).norm(), 0.0);  // still while the firmware starts
  world::Quat end = w.board_orientation(cycles_from_ms(9500));
  EXPECT_NEAR(world::rad2deg(end.pitch()), 20, 1e-9);
  EXPECT_NEAR(world::rad2deg(end.roll()), -10, 1e-9);
  EXPECT_NEAR(world::rad2deg(end.yaw()), 30, 1e-9);
  EXPECT_EQ(w.board_rate_dps(cycles_from_ms(9500)).norm(), 0.0);  // and still at the end
}

TEST(ScenarioFiles, SensorAbsent) {
  Scenario s = load_scenario(shipped("sensor-absent.yaml"));
  EXPECT_FALSE(s.sensor.present);
}

TEST(ScenarioParse, FullSchema) {
  Scenario s = parse_scenario(R"(
name: everything
duration: 2.5s
sensor:
  present: true
  temperature_c: 31.5
  gyro_bias_dps: [0.5, -0.3, 0.2]
  accel_bias_g: [0.01, 0, 0]
  noise: { gyro_dps: 0.05, accel_g: 0.002, seed: 0x10 }
  mounting: [[-1, 0, 0], [0, -1, 0], [0, 0, 1]]
motion:
  - { at: 0s, roll: 0, pitch: 0, yaw: 0 }
  - { at: 3s, pitch: 30 }
  - { at: 4s, rates_dps: [0, 0, 10], until: 7s }
faults:
  - { kind: nack_address, transfer: 12 }
  - { kind: nack_address, transfer: 14 }
  - { kind: nack_data, transfer: 20, byte: 3 }
  - { kind: sda_stuck_low, at: 500ms }
  - { kind: flash_erased }
  - { kind: flash_dead, at: 2s }
serial_input:
  - { at: 2s, text: "hi\r" }
  - { at: 3s, bytes: [0x41, 13] }
steps:
  - { at: 2s, expect_led: { red: lit, blue: dark } }
  - { at: 1s, screenshot: shot.png, compare: /golden/a.png }
  - { at: 1s, expect_serial: "ID is 104" }
)");
  EXPECT_EQ(s.name, "everything");
  EXPECT_EQ(*s.duration, cycles_from_ms(2500));
  EXPECT_DOUBLE_EQ(s.sensor.temperature_c, 31.5);
  EXPECT_DOUBLE_EQ(s.sensor.gyro_bias_dps.y, -0.3);
  EXPECT_DOUBLE_EQ(s.sensor.accel_noise_g, 0.002);
  EXPECT_EQ(s.sensor.noise_seed, 16u);
  EXPECT_EQ(s.sensor.mounting.m[0][0], -1);
  ASSERT_EQ(s.motion.size(), 3u);
  EXPECT_EQ(s.motion[1].pitch, 30);
  EXPECT_EQ(s.motion[1].roll, 0);
  EXPECT_EQ(s.motion[2].kind, MotionEntry::Kind::Rates);
  EXPECT_EQ(s.motion[2].until, cycles_from_ms(7000));
  ASSERT_EQ(s.faults.size(), 6u);  // in the order given
  using K = Fault::Kind;
  const Fault* f = s.faults.data();
  EXPECT_EQ(std::tie(f[0].kind, f[0].transfer), std::make_tuple(K::NackAddress, std::uint64_t{12}));
  EXPECT_EQ(std::tie(f[1].kind, f[1].transfer), std::make_tuple(K::NackAddress, std::uint64_t{14}));
  EXPECT_EQ(std::tie(f[2].kind, f[2].transfer, f[2].byte), std::make_tuple(K::NackData, std::uint64_t{20}, 3u));
  EXPECT_EQ(std::tie(f[3].kind, f[3].at, f[3].until, f[3].transfer),
            std::make_tuple(K::SdaStuckLow, cycles_from_ms(500), kNever, std::uint64_t{0}));
  EXPECT_EQ(f[4].kind, K::FlashErased);
  EXPECT_TRUE(s.flash_erased());
  EXPECT_EQ(std::tie(f[5].kind, f[5].at), std::make_tuple(K::FlashDead, cycles_from_ms(2000)));
  ASSERT_EQ(s.steps.size(), 3u);  // in time order, ties kept in file order
  EXPECT_EQ(s.steps[0].screenshot, "shot.png");
  EXPECT_EQ(s.steps[0].compare, "/golden/a.png");
  EXPECT_EQ(s.steps[1].expect_serial, "ID is 104");
  EXPECT_EQ(s.steps[2].at, cycles_from_ms(2000));
  EXPECT_EQ(s.steps[2].expect_led, (std::vector<std::pair<std::string, bool>>{{"red", true}, {"blue", false}}));
  ASSERT_EQ(s.serial_input.size(), 2u);
  EXPECT_EQ(s.serial_input[0].bytes, (std::vector<std::uint8_t>{'h', 'i', '\r'}));
  EXPECT_EQ(s.serial_input[1].bytes, (std::vector<std::uint8_t>{0x41, 0x0D}));
  EXPECT_EQ(s.serial_input[1].at, cycles_from_ms(3000));
}

TEST(ScenarioParse, PartVariantsFaultsAndTaps) {
  Scenario s = parse_scenario(R"(
sensor: { accel_half_sensitivity: true }
faults:
  - { kind: self_test_failure, sensor: accel }
  - { kind: fifo_corruption, at: 5s, until: 6s, byte: 3, mask: 0x0F }
  - { kind: fifo_corruption }
taps:
  - { at: 2s, axis: y, direction: down, strength_g: 3, duration: 20ms }
  - { at: 1s, axis: X }
)");
  EXPECT_TRUE(s.sensor.accel_half_sensitivity);
  ASSERT_EQ(s.faults.size(), 3u);
  EXPECT_EQ(s.faults[0].kind, Fault::Kind::SelfTestFailure);
  EXPECT_FALSE(s.faults[0].gyro);
  EXPECT_TRUE(s.faults[0].accel);
  const Fault* c = &s.faults[1];
  EXPECT_EQ(c[0].kind, Fault::Kind::FifoCorruption);
  EXPECT_EQ(c[1].kind, Fault::Kind::FifoCorruption);
  EXPECT_EQ(c[0].at, cycles_from_ms(5000));
  EXPECT_EQ(c[0].until, cycles_from_ms(6000));
  EXPECT_EQ(c[0].byte, 3u);
  EXPECT_EQ(c[0].mask, 0x0F);
  EXPECT_EQ(c[1].at, 0u);  // defaults: from the start, for ever, byte 0, 0x20
  EXPECT_EQ(c[1].until, kNever);
  EXPECT_EQ(c[1].byte, 0u);
  EXPECT_EQ(c[1].mask, 0x20);
  ASSERT_EQ(s.taps.size(), 2u);  // in time order
  EXPECT_EQ(s.taps[0].axis, 0);
  EXPECT_EQ(s.taps[0].direction, 1);
  EXPECT_EQ(s.taps[0].strength_g, 2.0);
  EXPECT_EQ(s.taps[0].duration, cycles_from_ms(10));
  EXPECT_EQ(s.taps[1].axis, 1);
  EXPECT_EQ(s.taps[1].direction, -1);
  EXPECT_EQ(s.taps[1].strength_g, 3.0);
  EXPECT_EQ(s.taps[1].duration, cycles_from_ms(20));
  Fault both = parse_scenario("faults: [{ kind: self_test_failure }]").faults.at(0);
  EXPECT_TRUE(both.gyro && both.accel);
}

// SDA held low for a window of time, or from a bit of a transfer for a
// while; the writer gives back what the reader took.
TEST(ScenarioParse, SdaStuckLowByTimeOrBusPhase) {
  Scenario s = parse_scenario(R"(
faults:
  - { kind: sda_stuck_low, at: 2s, until: 2001ms }
  - { kind: sda_stuck_low, transfer: 812, byte: 3, bit: 0, for: 1ms }
  - { kind: sda_stuck_low, transfer: 5, byte: 1 }
)");
  ASSERT_EQ(s.faults.size(), 3u);
  const Fault& window = s.faults[0];
  EXPECT_EQ(window.at, cycles_from_ms(2000));
  EXPECT_EQ(window.until, cycles_from_ms(2001));
  EXPECT_EQ(window.transfer, 0u);
  const Fault& phase = s.faults[1];
  EXPECT_EQ(phase.transfer, 812u);
  EXPECT_EQ(phase.byte, 3u);
  EXPECT_EQ(phase.bit, 0u);
  EXPECT_EQ(phase.duration, cycles_from_ms(1));
  EXPECT_EQ(s.faults[2].bit, 7u);  // defaults: the byte's first bit, for ever
  EXPECT_EQ(s.faults[2].duration, kNever);

  Scenario again = parse_scenario(write_scenario(s));
  ASSERT_EQ(again.faults.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Fault &a = s.faults[i], &b = again.faults[i];
    EXPECT_EQ(b.kind, Fault::Kind::SdaStuckLow);
    EXPECT_EQ(std::tie(a.at, a.until, a.transfer, a.byte, a.bit, a.duration),
              std::tie(b.at, b.until, b.transfer, b.byte, b.bit, b.duration));
  }
}

TEST(ScenarioFiles, EveryShippedScenarioLoads) {
  for (const char* name : {"demo.yaml", "sensor-absent.yaml", "self-test-failure.yaml", "fifo-corruption.yaml",
                           "taps.yaml", "half-sensitivity.yaml"}) {
    SCOPED_TRACE(name);
    EXPECT_NO_THROW(load_scenario(shipped(name)));
  }
}

// The names the parser lists after `opener` in the error for an unknown one.
std::set<std::string> names_the_parser_knows(const std::string& yaml, const std::string& opener) {
  std::string message;
  try {
    parse_scenario(yaml);
  } catch (const ScenarioError& e) {
    message = e.what();
  }
  std::set<std::string> names;
  std::size_t at = message.find(opener);
  if (at == std::string::npos) return names;
  std::string list = message.substr(at + opener.size(), message.find(')', at) - at - opener.size());
  for (std::size_t from = 0; from < list.size();) {
    std::size_t comma = list.find(", ", from);
    names.insert(list.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    from = comma == std::string::npos ? list.size() : comma + 2;
  }
  return names;
}

// Every yaml example of the reference is a scenario the parser takes, and
// together they show every top-level key and every fault kind it knows, so
// the reference cannot drift from the parser.
TEST(ScenarioReference, EveryExampleParsesAndTogetherTheyCoverTheFormat) {
  std::ifstream in(shipped("README.md"));
  ASSERT_TRUE(in) << "scenarios/README.md is missing";
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::string open = "```yaml\n", close = "```\n";
  std::set<std::string> keys_shown, kinds_shown, step_keys_shown;
  unsigned examples = 0;
  for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
    std::size_t body = at + open.size();
    std::size_t end = text.find(close, body);
    ASSERT_NE(end, std::string::npos) << "unclosed example";
    std::string example = text.substr(body, end - body);
    at = end + close.size();
    std::string origin = "README.md example " + std::to_string(++examples);
    try {
      parse_scenario(example, origin);
    } catch (const ScenarioError& e) {
      ADD_FAILURE() << e.what() << "\n" << example;
      continue;
    }
    YAML::Node root = YAML::Load(example);
    for (auto it = root.begin(); it != root.end(); ++it) keys_shown.insert(it->first.Scalar());
    if (root["faults"])
      for (const auto& f : root["faults"]) kinds_shown.insert(f["kind"].Scalar());
    if (root["steps"])
      for (const auto& st : root["steps"])
        for (auto it = st.begin(); it != st.end(); ++it) step_keys_shown.insert(it->first.Scalar());
  }
  EXPECT_GE(examples, 5u);

  std::set<std::string> keys = names_the_parser_knows("wobble: 1", "(known keys: ");
  std::set<std::string> kinds = names_the_parser_knows("faults: [{ kind: wobble }]", "(known: ");
  ASSERT_GE(keys.size(), 8u);
  ASSERT_GE(kinds.size(), 7u);
  for (const auto& k : keys) EXPECT_TRUE(keys_shown.count(k)) << "no example shows the key " << k;
  for (const auto& k : kinds) EXPECT_TRUE(kinds_shown.count(k)) << "no example shows the fault kind " << k;
  std::set<std::string> step_keys = names_the_parser_knows("steps: [{ at: 1s, wobble: 1 }]", "(known keys: ");
  ASSERT_GE(step_keys.size(), 9u);
  for (const auto& k : step_keys) EXPECT_TRUE(step_keys_shown.count(k)) << "no example shows the step key " << k;
}

// Steps run in the order given; those between two waits run in time order,
// and times after a wait count from its match.
TEST(ScenarioParse, WaitsSplitTheStepsIntoTimeOrderedRuns) {
  Scenario s = parse_scenario(
      "steps:\n"
      "  - { at: 2s, expect_pin: { pa9: high, PB6: low } }\n"
      "  - { at: 1s, send_serial: [0x41, 13] }\n"
      "  - { wait_serial: \"ID is 104\", timeout: 500ms }\n"
      "  - { at: 30ms, send_serial: \"ok\\r\" }\n"
      "  - { at: 10ms, expect_serial: x }\n"
      "  - { wait_serial: done }\n");
  ASSERT_EQ(s.steps.size(), 6u);
  std::vector<std::size_t> order;
  for (const auto& st : s.steps) order.push_back(st.index);
  EXPECT_EQ(order, (std::vector<std::size_t>{1, 0, 2, 4, 3, 5}));
  EXPECT_EQ(s.steps[0].send_serial, (std::vector<std::uint8_t>{0x41, 0x0D}));
  ASSERT_EQ(s.steps[1].expect_pin.size(), 2u);
  EXPECT_EQ(pin_name(s.steps[1].expect_pin[0].first), "PA9");
  EXPECT_TRUE(s.steps[1].expect_pin[0].second);
  EXPECT_FALSE(s.steps[1].expect_pin[1].second);
  EXPECT_EQ(s.steps[2].wait_serial, "ID is 104");
  EXPECT_EQ(s.steps[2].timeout, cycles_from_ms(500));
  EXPECT_EQ(s.steps[4].send_serial, (std::vector<std::uint8_t>{'o', 'k', '\r'}));
  EXPECT_EQ(s.steps[5].timeout, std::nullopt) << "no timeout: until the end of the run";
}

// The one grammar for durations: digits, an optional fraction, an optional
// unit; rounded to the nearest core cycle; 24 hours at most.
TEST(Durations, ParseToCoreCycles) {
  struct Case {
    const char* text;
    std::optional<Cycles> cycles;
  } cases[] = {
      {"0", 0},
      {"10", cycles_from_ms(10'000)},
      {"2.5s", cycles_from_ms(2'500)},
      {"500ms", cycles_from_ms(500)},
      {"250us", cycles_from_us(250)},
      {"14ns", 1},    // 1.008 cycles
      {"7ns", 1},     // 0.504 rounds up
      {"6ns", {}},    // 0.432 rounds to no cycle at all
      {"0ns", 0},
      {"24h", {}},
      {"86400s", Cycles{86'400} * kCoreHz},
      {"86400.000000014s", {}},
      {"0.1s", cycles_from_ms(100)},
      {"1e3", {}},
      {"+1s", {}},
      {"1s ", {}},
      {" 1s", {}},
      {"0x10", {}},
      {"", {}},
      {"s", {}},
      {"12345678901234567890s", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_duration(c.text), c.cycles) << "'" << c.text << "'";
}

TEST(ScenarioParse, EmptyScenarioIsAStillBoardWithASensor) {
  Scenario s = parse_scenario("");
  EXPECT_TRUE(s.sensor.present);
  EXPECT_TRUE(s.faults.empty());
  EXPECT_TRUE(s.motion.empty());
}

TEST(ScenarioErrors, MissingFileNamesIt) {
  try {
    load_scenario("/nonexistent/dir/nothing.yaml");
    FAIL() << "no error";
  } catch (const ScenarioError& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/dir/nothing.yaml: cannot open"), std::string::npos);
  }
}

TEST(ScenarioErrors, MessagesNameFileLineAndProblem) {
  struct Case {
    const char* text;
    const char* where;  // "file:line:" prefix expected
    const char* what;
  } cases[] = {
      {"name: x\nmotion: [ { at: 1s\n", "s.yaml:3:", "YAML syntax error"},
      {"name: x\nwobble: 3\n", "s.yaml:2:1:", "unknown key 'wobble' in the scenario"},
      {"sensor:\n  present: true\n  tempature_c: 3\n", "s.yaml:3:3:", "unknown key 'tempature_c' in sensor"},
      {"sensor:\n  temperature_c: warm\n", "s.yaml:2:", "sensor.temperature_c: expected a number, got 'warm'"},
      {"sensor:\n  present: maybe\n", "s.yaml:2:", "sensor.present: expected true or false"},
      {"sensor: { gyro_bias_dps: [1, 2] }\n", "s.yaml:1:", "sensor.gyro_bias_dps: expected a list of three numbers"},
      {"motion:\n  - { at: 2 sec, yaw: 3 }\n", "s.yaml:2:", "motion[0].at: bad duration '2 sec'"},
      {"motion:\n  - { at: 2s }\n  - { at: 1s, yaw: 3 }\n", "s.yaml:3:", "motion[1]: starts at 1.000000 s, before"},
      {"motion:\n  - { at: 1s, rates_dps: [0, 0, 1] }\n", "s.yaml:2:", "motion[0]: a rate entry needs 'until'"},
      {"motion:\n  - { at: 1s, yaw: 3, rates_dps: [0, 0, 1], until: 2s }\n", "s.yaml:2:", "either a keyframe"},
      {"motion:\n  - { yaw: 3 }\n", "s.yaml:2:", "motion[0]: missing 'at'"},
      {"faults:\n  - { kind: meteor }\n", "s.yaml:2:", "unknown fault kind 'meteor'"},
      {"faults:\n  - { kind: nack_address, transfer: 0 }\n", "s.yaml:2:", "counted from 1"},
      {"faults:\n  - { kind: nack_address, transfer: -3 }\n", "s.yaml:2:", "expected a whole number, got '-3'"},
      {"faults:\n  - { kind: nack_data, transfer: 5 }\n", "s.yaml:2:", "nack_data needs 'transfer' and 'byte'"},
      {"faults:\n  - { kind: nack_data, transfer: 5, byte: 0 }\n", "s.yaml:2:", "counted from 1 (the register number)"},
      {"sensor:\n  mounting: [[1, 0, 0], [0, 1, 0], [0, 0, 2]]\n", "s.yaml:2:", "not a rotation"},
      {"sensor:\n  mounting: [[1, 0, 0], [0, 1, 0], [0, 0, -1]]\n", "s.yaml:2:", "mirrors the axes"},
      {"serial_input:\n  - { at: 1s, bytes: [1, 256] }\n", "s.yaml:2:", "bytes[1]: 256 is out of range"},
      {"serial_input:\n  - { at: 1s }\n", "s.yaml:2:", "needs 'text' or 'bytes'"},
      {"- just\n- a list\n", "s.yaml:1:", "the scenario: expected a mapping"},
      {"sensor:\n  present: true\n  present: false\n", "s.yaml:3:3:", "duplicate key 'present' in sensor"},
      {"faults:\n  - { kind: self_test_failure, sensor: compass }\n", "s.yaml:2:", "expected gyro, accel or both"},
      {"faults:\n  - { kind: fifo_corruption, at: 2s, until: 1s }\n", "s.yaml:2:", "'until' must lie after 'at'"},
      {"faults:\n  - { kind: fifo_corruption, mask: 0 }\n", "s.yaml:2:", "a mask of 0 flips nothing"},
      {"faults:\n  - { kind: fifo_corruption, byte: 32 }\n", "s.yaml:2:", "byte: 32 is out of range"},
      {"taps:\n  - { at: 1s, axis: w }\n", "s.yaml:2:", "taps[0].axis: expected x, y or z"},
      {"taps:\n  - { at: 1s }\n", "s.yaml:2:", "missing 'axis'"},
      {"taps:\n  - { at: 1s, axis: z, direction: sideways }\n", "s.yaml:2:", "expected up or down"},
      {"taps:\n  - { at: 1s, axis: z, strength_g: -1 }\n", "s.yaml:2:", "must be positive"},
      {"sensor: { accel_half_sensitivity: half }\n", "s.yaml:1:", "expected true or false"},
      {"steps:\n  - { at: 1s }\n", "s.yaml:2:", "nothing to do"},
      {"steps:\n  - { at: 1s, compare: g.png }\n", "s.yaml:2:", "'compare' needs a 'screenshot'"},
      {"steps:\n  - { at: 1s, expect_led: { red: on } }\n", "s.yaml:2:", "expected lit or dark"},
      {"steps:\n  - { at: 1s, expect_led: { amber: lit } }\n", "s.yaml:2:", "unknown key 'amber'"},
      {"steps:\n  - { at: 1s, expect_pin: { PA16: high } }\n", "s.yaml:2:", "'PA16' is not a pin name (PA0 .. PG15)"},
      {"steps:\n  - { at: 1s, expect_pin: { PA01: high } }\n", "s.yaml:2:", "'PA01' is not a pin name"},
      {"steps:\n  - { at: 1s, expect_pin: { PA9: lit } }\n", "s.yaml:2:", "expect_pin.PA9: expected high or low"},
      {"steps:\n  - { at: 1s, expect_pin: { PA9: high, pa9: low } }\n", "s.yaml:2:", "duplicate pin 'pa9'"},
      {"steps:\n  - { at: 1s, expect_pin: {} }\n", "s.yaml:2:", "expected a mapping of pins to high or low"},
      {"steps:\n  - { at: 1s, send_serial: \"\" }\n", "s.yaml:2:", "send_serial: nothing to send"},
      {"steps:\n  - { at: 1s, send_serial: [300] }\n", "s.yaml:2:", "send_serial[0]: 300 is out of range"},
      {"steps:\n  - { at: 1s, wait_serial: x }\n", "s.yaml:2:", "a wait_serial step stands alone ('at'"},
      {"steps:\n  - { wait_serial: x, timeout: soon }\n", "s.yaml:2:", "steps[0].timeout: bad duration 'soon'"},
      {"steps:\n  - { at: 1s, timeout: 2s, expect_serial: x }\n", "s.yaml:2:", "'timeout' belongs to a wait_serial"},
      {"steps:\n  - { at: 1s, expect_value: { regex: 'P:(', near: 1, within: 1 } }\n", "s.yaml:2:",
       "expect_value.regex: 'P:(' is not a regular expression"},
      {"steps:\n  - { at: 1s, expect_value: { regex: 'P:([0-9]+)', group: 2, near: 1, within: 1 } }\n", "s.yaml:2:",
       "the pattern has 1 capture group(s), not 2"},
      {"steps:\n  - { at: 1s, expect_value: { regex: 'P:([0-9]+)', near: 1 } }\n", "s.yaml:2:",
       "expected { regex, near, within }"},
      {"steps:\n  - { at: 1s, expect_value: { regex: x, near: 1, within: -1 } }\n", "s.yaml:2:",
       "a tolerance is not negative"},
      {"steps:\n  - { at: 1s, screenshot: a.png, compare: { masks: [[0, 0, 1, 1]] } }\n", "s.yaml:2:",
       "expected a golden PNG, or { golden, masks, pixels, channel }"},
      {"steps:\n  - { at: 1s, screenshot: a.png, compare: { golden: g.png, masks: [[0, 0, 1]] } }\n", "s.yaml:2:",
       "masks[0]: expected [x, y, width, height]"},
      {"steps:\n  - { at: 1s, screenshot: a.png, compare: { golden: g.png, channel: 256 } }\n", "s.yaml:2:",
       "channel: 256 is out of range"},
      // Numbers outside their physical range, and times outside the one grammar.
      {"sensor: { temperature_c: 86 }\n", "s.yaml:1:26:", "temperature_c: 86 is out of range (-40 to 85 degrees Celsius)"},
      {"sensor: { temperature_c: -1e308 }\n", "s.yaml:1:", "is out of range (-40 to 85"},
      {"sensor: { gyro_bias_dps: [0, 1e308, 0] }\n", "s.yaml:1:30:", "gyro_bias_dps[1]: 1e308 is out of range"},
      {"sensor: { accel_bias_g: [0, 0, -33] }\n", "s.yaml:1:", "accel_bias_g[2]: -33 is out of range (-32 to 32 g)"},
      {"sensor: { noise: { gyro_dps: -0.1 } }\n", "s.yaml:1:", "noise.gyro_dps: -0.1 is out of range (0 to 4000"},
      {"sensor: { noise: { accel_g: 1e308 } }\n", "s.yaml:1:", "noise.accel_g: 1e308 is out of range"},
      {"sensor: { mounting: { yaw: 1e308 } }\n", "s.yaml:1:", "mounting.yaw: 1e308 is out of range (-360 to 360"},
      {"sensor: { mounting: [[1e308, 0, 0], [0, 1, 0], [0, 0, 1]] }\n", "s.yaml:1:", "not a rotation"},
      {"motion:\n  - { at: 0s, roll: -361 }\n", "s.yaml:2:", "motion[0].roll: -361 is out of range"},
      {"motion:\n  - { at: 0s, rates_dps: [0, 0, 4001], until: 1s }\n", "s.yaml:2:", "rates_dps[2]: 4001 is out of"},
      {"motion:\n  - { at: 1e308, yaw: 3 }\n", "s.yaml:2:", "at: bad duration '1e308'"},
      {"motion:\n  - { at: 25h, yaw: 3 }\n", "s.yaml:2:", "unknown unit 'h'"},
      {"motion:\n  - { at: 90000s, yaw: 3 }\n", "s.yaml:2:", "longer than 24 hours"},
      {"motion:\n  - { at: 5e-10s, yaw: 3 }\n", "s.yaml:2:", "bad duration '5e-10s'"},
      {"motion:\n  - { at: 0.000000001s, yaw: 3 }\n", "s.yaml:2:", "shorter than one core cycle"},
      {"duration: 0x10s\n", "s.yaml:1:", "duration: bad duration '0x10s'"},
      {"taps:\n  - { at: 1s, axis: z, strength_g: 33 }\n", "s.yaml:2:", "strength_g: 33 is out of range (at most 32 g)"},
      {"taps:\n  - { at: 1s, axis: z, duration: 2s }\n", "s.yaml:2:", "must be longer than 0 and at most 1s"},
      {"faults:\n  - { kind: nack_address, transfer: 1000000001 }\n", "s.yaml:2:", "out of range (at most 1000000000)"},
      {"faults:\n  - { kind: sda_stuck_low, at: 1e9s }\n", "s.yaml:2:", "bad duration"},
      {"faults:\n  - { kind: sda_stuck_low, at: 2s, until: 2s }\n", "s.yaml:2:", "'until' must lie after 'at'"},
      {"faults:\n  - { kind: sda_stuck_low, at: 2s, transfer: 3, byte: 1 }\n", "s.yaml:2:", "either a time"},
      {"faults:\n  - { kind: sda_stuck_low, transfer: 3, bit: 2 }\n", "s.yaml:2:", "needs 'transfer' and 'byte'"},
      {"faults:\n  - { kind: sda_stuck_low, transfer: 3, byte: 0 }\n", "s.yaml:2:", "bytes are counted from 1"},
      {"faults:\n  - { kind: sda_stuck_low, transfer: 0, byte: 1 }\n", "s.yaml:2:", "counted from 1"},
      {"faults:\n  - { kind: sda_stuck_low, transfer: 3, byte: 1, bit: 8 }\n", "s.yaml:2:", "out of range (at most 7)"},
      {"faults:\n  - { kind: sda_stuck_low, transfer: 3, byte: 1, for: 0s }\n", "s.yaml:2:", "holds nothing"},
      {"faults:\n  - { kind: fifo_corruption, until: 99999h }\n", "s.yaml:2:", "bad duration"},
      {"faults:\n  - { kind: flash_dead, at: -1s }\n", "s.yaml:2:", "bad duration '-1s'"},
      {"serial_input:\n  - { at: 86401s, text: x }\n", "s.yaml:2:", "longer than 24 hours"},
      {"steps:\n  - { at: inf, expect_serial: x }\n", "s.yaml:2:", "bad duration 'inf'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse_scenario(c.text, "s.yaml");
      ADD_FAILURE() << "accepted";
    } catch (const ScenarioError& e) {
      std::string msg = e.what();
      EXPECT_EQ(msg.rfind(c.where, 0), 0u) << msg;
      EXPECT_NE(msg.find(c.what), std::string::npos) << msg;
    }
  }
}

}  // namespace
}  // namespace kestrel::sim
