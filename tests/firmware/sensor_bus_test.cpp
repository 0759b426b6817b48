// The sensor bus firmware (software two-wire master, plain MPU6050 register
// access) run on the simulated board: wire sequences from the bus log,
// results, and the raw counts against the motion world.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/board_harness.h"

namespace kestrel::test {
namespace {

using sim::BusRecord;

// The bus log as one line per transaction (START .. STOP), leaving out the
// empty "S P" pairs that I2C_Config's idle stop produces on a released bus.
std::vector<std::string> transactions(const sim::TwoWireBus& bus) {
  std::vector<std::string> out;
  std::vector<BusRecord> cur;
  for (const BusRecord& r : bus.log()) {
    if (r.kind == BusRecord::Kind::Start) cur.clear();
    cur.push_back(r);
    if (r.kind == BusRecord::Kind::Stop) {
      std::string line = sim::render_wire(cur);
      if (line != "S P" && line != "P") out.push_back(line);
      cur.clear();
    }
  }
  return out;
}

// A board from the test image, booted to main with the bus set up.
class SensorBus : public ::testing::Test {
 protected:
  void start(const std::string& yaml = "") {
    h_.emplace(scenario_from(yaml));
    h_->boot_to_main();
    fw().call("I2C_Config");
    bus().clear_log();
  }
  FirmwareCall& fw() { return h_->fw(); }
  sim::Board& board() { return h_->board(); }
  sim::TwoWireBus& bus() { return board().sensor_bus(); }
  std::uint32_t scratch(std::uint32_t off = 0) { return h_->scratch(off); }
  std::vector<std::uint8_t> bytes(std::uint32_t addr, std::size_t n) { return h_->get_bytes(addr, n); }
  void put(std::uint32_t addr, const std::vector<std::uint8_t>& b) { h_->put_bytes(addr, b); }
  void wait_ms(unsigned ms) { fw().call("Sys_ms", {ms}); }
  std::int16_t s16(std::uint32_t addr) {
    auto b = bytes(addr, 2);
    return static_cast<std::int16_t>(b[0] | (b[1] << 8));
  }
  // Calls a sample read with three int16 outputs at scratch(0x100..0x105).
  std::uint32_t sample_read(const std::string& fn, std::int16_t out[3]) {
    std::uint32_t r = fw().call(fn, {scratch(0x100), scratch(0x102), scratch(0x104)});
    for (int i = 0; i < 3; ++i) out[i] = s16(scratch(0x100 + 2 * i));
    return r;
  }

  std::optional<BoardHarness> h_;
};

TEST_F(SensorBus, PrimitivesPutTheDocumentedSequencesOnTheWire) {
  start();
  struct Case {
    const char* what;
    std::string fn;
    std::vector<std::uint32_t> args;
    std::vector<std::uint8_t> data;  // placed at scratch() before the call
    std::uint32_t result;
    std::string wire;
  };
  // The sensor sleeps after power-up: its sample registers read zero.
  const std::vector<Case> cases = {
      {"register write", "i2cWrite", {0x68, 0x6B, 1, scratch()}, {0x80}, 0, "S 0xD0+ 0x6B+ 0x80+ P"},
      {"identity read with repeated start", "i2cRead", {0x68, 0x75, 1, scratch()}, {}, 0,
       "S 0xD0+ 0x75+ Sr 0xD1+ [0x68]- P"},
      {"two-byte read, master acknowledges the first", "i2cRead", {0x68, 0x6B, 2, scratch()}, {}, 0,
       "S 0xD0+ 0x6B+ Sr 0xD1+ [0x40]+ [0x00]- P"},
      {"multi-byte write", "i2cWrite", {0x68, 0x19, 3, scratch()}, {0x07, 0x06, 0x18}, 0,
       "S 0xD0+ 0x19+ 0x07+ 0x06+ 0x18+ P"},
      {"address loses its top bit", "i2cWrite", {0xE8, 0x6B, 1, scratch()}, {0x00}, 0, "S 0xD0+ 0x6B+ 0x00+ P"},
      {"IICreadBytes takes the 8-bit address", "IICreadBytes", {0xD0, 0x75, 1, scratch()}, {}, 1,
       "S 0xD0+ 0x75+ Sr 0xD1+ [0x68]- P"},
      {"plain register write", "MPU6050_WriteReg", {0x6B, 0x00}, {}, 0, "S 0xD0+ 0x6B+ 0x00+ P"},
      {"gyro sample read", "MPU_Get_Gyroscope", {scratch(), scratch(2), scratch(4)}, {}, 0,
       "S 0xD0+ 0x43+ Sr 0xD1+ [0x00]+ [0x00]+ [0x00]+ [0x00]+ [0x00]+ [0x00]- P"},
      {"accelerometer sample read", "MPU_Get_Accelerometer", {scratch(), scratch(2), scratch(4)}, {}, 0,
       "S 0xD0+ 0x3B+ Sr 0xD1+ [0x00]+ [0x00]+ [0x00]+ [0x00]+ [0x00]+ [0x00]- P"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Back to sleep with a device reset, so each case starts alike.
    board().sensor().power_on_reset();
    if (!c.data.empty()) put(scratch(), c.data);
    bus().clear_log();
    std::uint32_t r;
    switch (c.args.size()) {
      case 2: r = fw().call(c.fn, {c.args[0], c.args[1]}); break;
      case 3: r = fw().call(c.fn, {c.args[0], c.args[1], c.args[2]}); break;
      default: r = fw().call(c.fn, {c.args[0], c.args[1], c.args[2], c.args[3]}); break;
    }
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(transactions(bus()), std::vector<std::string>{c.wire});
  }
  EXPECT_EQ(bus().state(), sim::TwoWireBus::State::Idle);
}

TEST_F(SensorBus, ReadsLandInTheCallersBuffer) {
  start();
  put(scratch(), {0, 0, 0, 0});
  ASSERT_EQ(fw().call("i2cWrite", {0x68, 0x6B, 1, scratch(8)}), 0u);  // scratch(8) holds 0: wake up
  put(scratch(), {0x11, 0x03});
  ASSERT_EQ(fw().call("i2cWrite", {0x68, 0x19, 2, scratch()}), 0u);
  EXPECT_EQ(board().sensor().peek(0x19), 0x11);
  EXPECT_EQ(board().sensor().peek(0x1A), 0x03);
  put(scratch(0x10), {0xEE, 0xEE, 0xEE, 0xEE});
  ASSERT_EQ(fw().call("i2cRead", {0x68, 0x19, 2, scratch(0x10)}), 0u);
  EXPECT_EQ(bytes(scratch(0x10), 4), (std::vector<std::uint8_t>{0x11, 0x03, 0xEE, 0xEE}));
  EXPECT_EQ(fw().call("MPU6050_getDeviceID"), 0x68u);
}

TEST_F(SensorBus, InitWritesTheBasicConfiguration) {
  start();
  fw().call("MPU6050_Init");
  EXPECT_EQ(transactions(bus()), (std::vector<std::string>{
                                     "S 0xD0+ 0x6B+ 0x80+ P",
                                     "S 0xD0+ 0x6B+ 0x00+ P",
                                     "S 0xD0+ 0x19+ 0x07+ P",
                                     "S 0xD0+ 0x1A+ 0x06+ P",
                                     "S 0xD0+ 0x1C+ 0x01+ P",
                                     "S 0xD0+ 0x1B+ 0x18+ P",
                                 }));
  // The reset and the wake-up are 2 ms apart.
  std::vector<sim::Cycles> starts;
  for (const BusRecord& r : bus().log())
    if (r.kind == BusRecord::Kind::Start) starts.push_back(r.time);
  ASSERT_GE(starts.size(), 2u);
  EXPECT_GE(starts[starts.size() - 5] - starts[starts.size() - 6], sim::cycles_from_ms(2));
  EXPECT_FALSE(board().sensor().asleep());
  EXPECT_EQ(board().sensor().peek(0x1B), 0x18);
  EXPECT_EQ(board().sensor().peek(0x1C), 0x01);
}

TEST_F(SensorBus, PinsThatAreNotOpenDrainCannotTalkToTheSensor) {
  start();
  // PB6/PB7 back to floating inputs (CRL nibbles 6 and 7 = 0x4): the master
  // no longer drives the lines, so nothing reaches the sensor.
  auto& gpiob = board().soc().gpio('B');
  std::uint32_t crl = gpiob.read(0x00, 4, board().clock().now());
  gpiob.write(0x00, (crl & ~0xFF000000u) | 0x44000000u, 4, board().clock().now());
  bus().clear_log();
  EXPECT_NE(fw().call("MPU6050_getDeviceID"), 0x68u);
  EXPECT_TRUE(transactions(bus()).empty());
}

TEST_F(SensorBus, AbsentSensorReadsThePullUpAndFailsTheSampleReads) {
  start("sensor: { present: false }");
  EXPECT_EQ(fw().call("MPU6050_getDeviceID"), 0xFFu);

  put(scratch(), {0x5A});
  EXPECT_EQ(fw().call("i2cWrite", {0x68, 0x6B, 1, scratch()}), 1u);
  put(scratch(0x10), {0xEE});
  EXPECT_EQ(fw().call("i2cRead", {0x68, 0x75, 1, scratch(0x10)}), 1u);
  EXPECT_EQ(bytes(scratch(0x10), 1)[0], 0xEE);

  put(scratch(0x20), {0xAB, 0xCD, 0xEF});
  EXPECT_EQ(fw().call("IICreadBytes", {0xD0, 0x3B, 3, scratch(0x20)}), 3u);
  EXPECT_EQ(bytes(scratch(0x20), 3), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF}));

  for (const char* fn : {"MPU_Get_Gyroscope", "MPU_Get_Accelerometer"}) {
    SCOPED_TRACE(fn);
    put(scratch(0x100), {0x11, 0x11, 0x22, 0x22, 0x33, 0x33});
    bus().clear_log();
    std::int16_t out[3];
    EXPECT_EQ(sample_read(fn, out), 1u);
    EXPECT_EQ(out[0], 0x1111);
    EXPECT_EQ(out[1], 0x2222);
    EXPECT_EQ(out[2], 0x3333);
    EXPECT_EQ(transactions(bus()), std::vector<std::string>{"S 0xD0- P"});
  }
}

// The sensor refuses one byte of the first transfer (scenario fault
// nack_data): the transfer ends there with a stop and fails, and the refused
// byte and what would have followed never reach a register.
TEST_F(SensorBus, RefusedByteEndsAndFailsTheTransfer) {
  struct Case {
    const char* what;
    bool read;
    unsigned byte;  // refused byte after the address, 1 = the register number
    std::uint32_t result;
    std::string wire;
    std::uint8_t smplrt_div, config;  // what the sensor holds afterwards
  };
  const std::vector<Case> cases = {
      {"second data byte", false, 3, 1, "S 0xD0+ 0x19+ 0x07+ 0x06- P", 0x07, 0x00},
      {"first data byte", false, 2, 1, "S 0xD0+ 0x19+ 0x07- P", 0x00, 0x00},
      {"register number of a write", false, 1, 1, "S 0xD0+ 0x19- P", 0x00, 0x00},
      {"register number of a read", true, 1, 1, "S 0xD0+ 0x19- P", 0x00, 0x00},
      {"a byte the write does not have", false, 4, 0, "S 0xD0+ 0x19+ 0x07+ 0x06+ P", 0x07, 0x06},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start("faults:\n  - { kind: nack_data, transfer: 1, byte: " + std::to_string(c.byte) + " }\n");
    put(scratch(), {0x07, 0x06, 0x55, 0x55});
    std::uint32_t r = c.read ? fw().call("i2cRead", {0x68, 0x19, 2, scratch(2)})
                             : fw().call("i2cWrite", {0x68, 0x19, 2, scratch()});
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(transactions(bus()), std::vector<std::string>{c.wire});
    EXPECT_EQ(board().sensor().peek(0x19), c.smplrt_div);
    EXPECT_EQ(board().sensor().peek(0x1A), c.config);
    if (c.read) {
      EXPECT_EQ(bytes(scratch(2), 2), (std::vector<std::uint8_t>{0x55, 0x55}));  // untouched
    }
    // Only that transfer: the next one goes through.
    EXPECT_EQ(fw().call("i2cWrite", {0x68, 0x19, 2, scratch()}), 0u);
    EXPECT_EQ(board().sensor().peek(0x1A), 0x06);
  }
}

TEST_F(SensorBus, AddressNotAcknowledgedEndsTheTransfer) {
  start();
  // The sensor refuses the address of its next transfer only.
  board().sensor().nack_address_on_transfer(board().sensor().transfers() + 1);
  put(scratch(0x100), {0x11, 0x11, 0x22, 0x22, 0x33, 0x33});
  std::int16_t out[3];
  EXPECT_EQ(sample_read("MPU_Get_Accelerometer", out), 1u);
  EXPECT_EQ(out[0], 0x1111);
  EXPECT_EQ(out[1], 0x2222);
  EXPECT_EQ(out[2], 0x3333);
  EXPECT_EQ(sample_read("MPU_Get_Accelerometer", out), 0u);
  EXPECT_EQ(transactions(bus()), (std::vector<std::string>{"S 0xD0- P",
                                                            "S 0xD0+ 0x3B+ Sr 0xD1+ [0x00]+ [0x00]+ [0x00]+ "
                                                            "[0x00]+ [0x00]+ [0x00]- P"}));
}

// Counts per unit after MPU6050_Init: +-2 g and +-2000 dps.
constexpr double kAccelCountsPerG = 16384.0;
constexpr double kGyroCountsPerDps = 16.384;

TEST_F(SensorBus, SampleCountsFollowTheWorld) {
  struct Case {
    const char* what;
    std::string yaml;
  };
  const std::vector<Case> cases = {
      {"flat and still", ""},
      {"pitched 30 degrees", "motion: [ { at: 0s, roll: 0, pitch: 30, yaw: 0 } ]"},
      {"rolled -45 and turning about Z",
       "motion: [ { at: 0s, roll: -45, pitch: 0, yaw: 0 }, { at: 0s, rates_dps: [0, 0, 90], until: 60s } ]"},
      {"turning about X and Y", "motion: [ { at: 0s, rates_dps: [-250, 120, 0], until: 60s } ]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.yaml);
    fw().call("MPU6050_Init");
    wait_ms(20);  // a few sample periods at 125 Hz
    std::int16_t a[3], g[3];
    ASSERT_EQ(sample_read("MPU_Get_Accelerometer", a), 0u);
    sim::Cycles ta = board().sensor().latest_sample().time;
    ASSERT_EQ(sample_read("MPU_Get_Gyroscope", g), 0u);
    sim::Cycles tg = board().sensor().latest_sample().time;
    sim::SensorReading at = board().world().truth(ta), gt = board().world().truth(tg);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(a[i], at.accel_g[i] * kAccelCountsPerG, 2.0) << "accel axis " << i;
      EXPECT_NEAR(g[i], gt.gyro_dps[i] * kGyroCountsPerDps, 2.0) << "gyro axis " << i;
    }
  }
}

TEST_F(SensorBus, SampleBytesAreSignedBigEndian) {
  // Full-scale values saturate at the 16-bit limits: 0x7F 0xFF and 0x80 0x00.
  start("motion: [ { at: 0s, rates_dps: [3000, -3000, -12.2], until: 60s } ]");
  fw().call("MPU6050_Init");
  wait_ms(20);
  std::int16_t g[3];
  ASSERT_EQ(sample_read("MPU_Get_Gyroscope", g), 0u);
  EXPECT_EQ(g[0], 32767);
  EXPECT_EQ(g[1], -32768);
  EXPECT_NEAR(g[2], -200, 1);  // 0xFF 0x38
}

// --- The measuring loop on the product image ------------------------------

// "\r\n加速度： " / "\r\n陀螺仪： " in GBK, the prefixes of the loop's count lines.
const std::string kAccelLine = "\r\n\xBC\xD3\xCB\xD9\xB6\xC8\xA3\xBA ";
const std::string kGyroLine = "\r\n\xCD\xD3\xC2\xDD\xD2\xC7\xA3\xBA ";

// The three counts of the last complete line with that prefix.
std::optional<std::vector<int>> last_counts(const std::string& serial, const std::string& prefix) {
  std::size_t at = serial.rfind(prefix);
  while (at != std::string::npos) {
    std::size_t from = at + prefix.size();
    std::size_t end = serial.find("  \n", from);
    if (end != std::string::npos && end - from == 24) {
      std::vector<int> v;
      for (int i = 0; i < 3; ++i) v.push_back(std::stoi(serial.substr(from + 8 * i, 8)));
      return v;
    }
    if (at == 0) break;
    at = serial.rfind(prefix, at - 1);
  }
  return std::nullopt;
}

// Runs the product image until the loop has printed both count lines, for
// at most 4 s of board time; returns the gyro and accelerometer counts.
struct LoopCounts {
  std::vector<int> gyro, accel;
  sim::SensorReading truth;  // the world when the counts were read
};
LoopCounts first_counts(const std::string& yaml) {
  BoardHarness h(scenario_from(yaml), firmware_file("kestrel.elf"));
  sim::Board& b = h.board();
  for (int step = 1; step <= 80; ++step) {
    if (b.run_until(sim::cycles_from_ms(50 * step)) != sim::RunEnd::TimeLimit) break;
    auto a = last_counts(h.serial(), kAccelLine), g = last_counts(h.serial(), kGyroLine);
    if (a && g) return {*g, *a, b.world().truth(b.clock().now())};
  }
  ADD_FAILURE() << "no count lines within 4 s of board time\n" << b.fault_report();
  return {{0, 0, 0}, {0, 0, 0}, {}};
}

TEST(MeasuringLoop, CountLinesAgreeWithTheWorld) {
  // Identity mounting: the counts are in the sensor's axes, which are the
  // board's here.  The driver in force leaves the ranges at +-2 g and
  // +-2000 dps.
  LoopCounts flat = first_counts("");
  EXPECT_NEAR(flat.accel[0], 0, 3);
  EXPECT_NEAR(flat.accel[1], 0, 3);
  EXPECT_NEAR(flat.accel[2], kAccelCountsPerG, 3);
  for (int v : flat.gyro) EXPECT_NEAR(v, 0, 3);

  // Tipped 30 degrees about Y (the +X edge down), still.
  LoopCounts tilted = first_counts("motion: [ { at: 0s, roll: 0, pitch: 30, yaw: 0 } ]");
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(tilted.accel[i], tilted.truth.accel_g[i] * kAccelCountsPerG, 3) << "axis " << i;
  EXPECT_LT(tilted.accel[0], -8000);  // gravity now pulls along -X
  EXPECT_NEAR(tilted.accel[2], kAccelCountsPerG * std::cos(M_PI / 6), 3);
}

}  // namespace
}  // namespace kestrel::test
