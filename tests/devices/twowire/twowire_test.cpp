// The two-wire bus: wire-AND resolution and the target-side decoder, driven
// edge by edge like the firmware's bit-banged master does.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/bitbang_master.h"
#include "sim/base/duration.h"
#include "sim/devices/twowire/twowire_bus.h"

namespace kestrel::sim {
namespace {

using test::BitBangMaster;

// A register-file target that records what the decoder told it.
class FakeTarget : public TwoWireTarget {
 public:
  explicit FakeTarget(std::uint8_t addr) : addr_(addr) {
    for (int i = 0; i < 256; ++i) mem[i] = static_cast<std::uint8_t>(i ^ 0xA5);
  }
  std::uint8_t address() const override { return addr_; }
  void on_start(Cycles) override { events.push_back("start"); }
  void on_restart(Cycles) override { events.push_back("restart"); }
  void on_stop(Cycles) override { events.push_back("stop"); }
  bool on_address(bool read, bool restart, Cycles) override {
    std::string e = read ? "addr-r" : "addr-w";
    if (restart) e.append("-sr");
    events.push_back(e);
    first_ = !read;
    return true;
  }
  bool on_write(std::uint8_t b, Cycles) override {
    events.push_back(std::to_string(b).insert(0, 1, 'w'));
    if (first_) {
      ptr_ = b;
      first_ = false;
      return true;
    }
    ++written_;
    if (nack_data_byte && written_ == nack_data_byte) return false;
    mem[ptr_++] = b;
    return true;
  }
  std::uint8_t on_read(Cycles) override { return mem[ptr_++]; }
  void on_master_ack(bool ack, Cycles) override { events.push_back(ack ? "mack" : "mnack"); }

  std::uint8_t mem[256];
  std::vector<std::string> events;
  unsigned nack_data_byte = 0;  // 1-based data byte to refuse, 0 = none

 private:
  std::uint8_t addr_;
  bool first_ = false;
  std::uint8_t ptr_ = 0;
  unsigned written_ = 0;
};

struct Fixture {
  Clock clock;
  Reporter reporter{clock};
  TwoWireBus bus{reporter};
  FakeTarget target{0x68};
  BitBangMaster master{bus, clock};

  Fixture() {
    bus.attach(target);
    master.config(true);
    bus.clear_log();
    target.events.clear();
  }
  std::string wire() const { return render_wire(bus.log_records()); }
};

struct WireCase {
  const char* name;
  std::function<void(Fixture&)> run;
  const char* wire;
};

TEST(TwoWireDecoder, WireSequencesOfTheFirmwarePrimitives) {
  const std::vector<WireCase> cases = {
      {"register write",
       [](Fixture& f) { EXPECT_EQ(f.master.write(0x68, 0x6B, {0x80}), 0); },
       "S 0xD0+ 0x6B+ 0x80+ P"},
      {"one-byte read with repeated start",
       [](Fixture& f) {
         std::vector<std::uint8_t> buf;
         f.target.mem[0x75] = 0x68;
         EXPECT_EQ(f.master.read(0x68, 0x75, 1, buf), 0);
         EXPECT_EQ(buf, std::vector<std::uint8_t>{0x68});
       },
       "S 0xD0+ 0x75+ Sr 0xD1+ [0x68]- P"},
      {"six-byte read, master acknowledges all but the last",
       [](Fixture& f) {
         std::uint8_t want[6] = {0x00, 0xFF, 0x80, 0x01, 0x7F, 0x55};
         for (int i = 0; i < 6; ++i) f.target.mem[0x43 + i] = want[i];
         std::vector<std::uint8_t> buf;
         EXPECT_EQ(f.master.read(0x68, 0x43, 6, buf), 0);
         EXPECT_EQ(buf, std::vector<std::uint8_t>(want, want + 6));
       },
       "S 0xD0+ 0x43+ Sr 0xD1+ [0x00]+ [0xFF]+ [0x80]+ [0x01]+ [0x7F]+ [0x55]- P"},
      {"nobody at the address: SDA stays high on the ninth clock",
       [](Fixture& f) { EXPECT_EQ(f.master.write(0x69, 0x6B, {0x00}), 1); },
       "S 0xD2- P"},
      {"address beyond 7 bits loses its top bit",
       [](Fixture& f) { EXPECT_EQ(f.master.write(0x68 | 0x80, 0x00, {}), 0); },
       "S 0xD0+ 0x00+ P"},
      {"target refuses the second data byte: the master stops early",
       [](Fixture& f) {
         f.target.nack_data_byte = 2;
         EXPECT_EQ(f.master.write(0x68, 0x10, {0x01, 0x02, 0x03}), 0);
         EXPECT_EQ(f.target.mem[0x10], 0x01);
         EXPECT_EQ(f.target.mem[0x12], 0x12 ^ 0xA5);  // third byte never sent
       },
       "S 0xD0+ 0x10+ 0x01+ 0x02- P"},
      {"reconfiguring idle pins makes a start followed at once by a stop",
       [](Fixture& f) { f.master.config(false); },
       "S P"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.run(f);
    EXPECT_EQ(f.wire(), c.wire);
    EXPECT_EQ(f.bus.state(), TwoWireBus::State::Idle);
    EXPECT_TRUE(f.reporter.reports().empty());
  }
}

TEST(TwoWireDecoder, TargetSeesStartAddressBytesAcksAndStop) {
  Fixture f;
  std::vector<std::uint8_t> buf;
  f.target.mem[0x20] = 0x11;
  f.target.mem[0x21] = 0x22;
  ASSERT_EQ(f.master.read(0x68, 0x20, 2, buf), 0);
  EXPECT_EQ(f.target.events, (std::vector<std::string>{"start", "addr-w", "w32", "restart", "addr-r-sr", "mack",
                                                        "mnack", "stop"}));
  EXPECT_EQ(buf, (std::vector<std::uint8_t>{0x11, 0x22}));
}

TEST(TwoWireDecoder, WritesLandInTheTarget) {
  Fixture f;
  ASSERT_EQ(f.master.write(0x68, 0x30, {0xDE, 0xAD, 0xBE, 0xEF}), 0);
  EXPECT_EQ(f.target.mem[0x30], 0xDE);
  EXPECT_EQ(f.target.mem[0x33], 0xEF);
}

TEST(TwoWireDecoder, AbsentDeviceReadsAllOnesWhenAcksAreIgnored) {
  Clock clock;
  Reporter reporter{clock};
  TwoWireBus bus{reporter};
  BitBangMaster master{bus, clock};
  master.config(true);
  bus.clear_log();
  EXPECT_EQ(master.read_bytes_ignoring_acks(0xD0, 0x75, 2), (std::vector<std::uint8_t>{0xFF, 0xFF}));
  EXPECT_EQ(render_wire(bus.log_records()), "S 0xD0- 0x75- Sr 0xD1- [0xFF]+ [0xFF]- P");
  std::vector<std::uint8_t> buf{0x42};
  EXPECT_EQ(master.read(0x68, 0x75, 1, buf), 1);
  EXPECT_EQ(buf, std::vector<std::uint8_t>{0x42});  // untouched
}

TEST(TwoWireFaults, SdaStuckLowHidesEveryTransferAndReadsZeros) {
  Fixture f;
  f.bus.hold_sda_low_between(f.clock.now(), kNever);
  f.bus.update(f.clock.now());  // what the board's scheduler does at the edge's time
  f.bus.clear_log();
  f.target.events.clear();
  std::vector<std::uint8_t> buf;
  // The ninth clock finds SDA low, which the master takes for an acknowledge.
  EXPECT_EQ(f.master.read(0x68, 0x75, 2, buf), 0);
  EXPECT_EQ(buf, (std::vector<std::uint8_t>{0x00, 0x00}));
  EXPECT_TRUE(f.target.events.empty());  // no START ever reached the target
  EXPECT_FALSE(f.bus.sda_level(f.clock.now()));
}

TEST(TwoWireFaults, ScheduledStuckLowTakesEffectAtItsTime) {
  Fixture f;
  Cycles at = f.clock.now() + 100'000;
  f.bus.hold_sda_low_between(at, kNever);
  EXPECT_EQ(f.master.write(0x68, 0x01, {0x02}), 0);
  EXPECT_TRUE(f.bus.sda_level(at - 1));
  EXPECT_FALSE(f.bus.sda_level(at));
  f.clock.advance_to(at + 10);
  f.target.events.clear();
  std::vector<std::uint8_t> buf;
  f.master.read(0x68, 0x01, 1, buf);
  EXPECT_EQ(buf, std::vector<std::uint8_t>{0x00});
  // The only START the target saw again is the one the fault made; the
  // clocks after it shift in zeros, an address nobody answers to, and the
  // stuck line looks like an acknowledge on the ninth clock.
  EXPECT_EQ(f.target.events, std::vector<std::string>{"start"});
  auto log = f.bus.log_records();
  auto fault_start = std::find_if(log.begin(), log.end(), [&](const BusRecord& r) { return r.time == at; });
  ASSERT_NE(fault_start, log.end());
  EXPECT_EQ(fault_start->kind, BusRecord::Kind::Start);
  EXPECT_EQ(render_wire({fault_start + 1, fault_start + 2}), "0x00+");
}

TEST(TwoWireFaults, StuckLowWindowEndsAtItsTime) {
  Fixture f;
  Cycles from = f.clock.now() + 100, until = from + 1'000;
  f.bus.hold_sda_low_between(from, until);
  f.clock.advance_to(until + 10);
  // Released while SCL idles high: the decoder saw a START, then a STOP.
  EXPECT_EQ(f.master.write(0x68, 0x01, {0x02}), 0);
  EXPECT_EQ(f.wire(), "S P S 0xD0+ 0x01+ 0x02+ P");
  EXPECT_EQ(f.bus.log_records()[0].time, from);
  EXPECT_EQ(f.bus.log_records()[1].time, until);
  EXPECT_EQ(f.target.mem[0x01], 0x02);
}

// A phase fault holds SDA from the start of one bit's slot (the clock fall
// before it) past its clock, releasing it while SCL is low again, so that
// this bit alone reads 0. The fixture's master writes a bit every 210 cycles
// (SCL high for the last 70), and reads one every 140 (SCL high for 70 in
// the middle).
TEST(TwoWireFaults, StuckLowAtABusPhaseClearsThatBit) {
  struct Case {
    const char* name;
    BusPhase phase;
    Cycles hold;
    const char* wire;  // of the transfer the fault strikes
  };
  // Transfer 1 writes 0xFF to register 0x81, transfer 2 reads 0x75 (0xD0) and 0x76 (0xD3).
  const Case cases[] = {
      {"register number, first bit", {0x68, 1, 1, 7}, 250, "S 0xD0+ 0x01+ 0xFF+ P"},
      {"register number, last bit", {0x68, 1, 1, 0}, 250, "S 0xD0+ 0x80+ 0xFF+ P"},
      {"data byte, a middle bit", {0x68, 1, 2, 4}, 250, "S 0xD0+ 0x81+ 0xEF+ P"},
      {"first byte read after the repeated start", {0x68, 2, 2, 7}, 170, "S 0xD0+ 0x75+ Sr 0xD1+ [0x50]+ [0xD3]- P"},
      {"second byte read, last bit", {0x68, 2, 3, 0}, 170, "S 0xD0+ 0x75+ Sr 0xD1+ [0xD0]+ [0xD2]- P"},
      // Phases the traffic never reaches: a byte after the last, another target.
      {"a byte the transfer does not have", {0x68, 1, 3, 7}, 250, "S 0xD0+ 0x81+ 0xFF+ P"},
      {"another target's transfer", {0x69, 1, 1, 7}, 250, "S 0xD0+ 0x81+ 0xFF+ P"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.bus.hold_sda_low_at(c.phase, c.hold);
    std::vector<std::string> wires;
    EXPECT_EQ(f.master.write(0x68, 0x81, {0xFF}), 0);
    wires.push_back(f.wire());
    f.bus.clear_log();
    std::vector<std::uint8_t> buf;
    EXPECT_EQ(f.master.read(0x68, 0x75, 2, buf), 0);
    wires.push_back(f.wire());
    EXPECT_EQ(wires[c.phase.transfer - 1], c.wire);
    // The other transfer is untouched.
    EXPECT_EQ(wires[2 - c.phase.transfer], c.phase.transfer == 1 ? "S 0xD0+ 0x75+ Sr 0xD1+ [0xD0]+ [0xD3]- P"
                                                                 : "S 0xD0+ 0x81+ 0xFF+ P");
  }
}

// A hold that ends while SCL is high, with the sender's bit a 1, ends in a
// STOP; a written byte's first bit held for less than its clock is held
// through it all the same (the fall after it is where the hold is found).
TEST(TwoWireFaults, StuckLowAtABusPhaseReleasedWhileSclIsHigh) {
  Fixture f;
  // The first byte read: SCL high from 70 to 140, the master reading SDA at
  // the end, when the line is released again and the target has let go.
  f.bus.hold_sda_low_at({0x68, 1, 2, 7}, 100);
  std::vector<std::uint8_t> buf;
  EXPECT_EQ(f.master.read(0x68, 0x75, 1, buf), 0);
  EXPECT_EQ(f.wire(), "S 0xD0+ 0x75+ Sr 0xD1+ P P");
  EXPECT_EQ(buf, std::vector<std::uint8_t>{0xFF});

  Fixture g;
  std::vector<Cycles> edges;
  g.bus.on_fault_edge([&](Cycles at) { edges.push_back(at); });
  g.bus.hold_sda_low_at({0x68, 1, 1, 7}, 1);
  EXPECT_EQ(g.master.write(0x68, 0x81, {0xFF}), 0);
  EXPECT_EQ(g.wire(), "S 0xD0+ 0x01+ 0xFF+ P");
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(edges[1] - edges[0], 210u) << "from the slot's start to the fall that confirmed the byte";
}

// Held on past the bit, the following bits read 0 too; a release while SCL
// is high, with the target sending a 1, is a STOP in the middle of the read:
// the target lets go and the rest reads the pull-up.
TEST(TwoWireFaults, StuckLowAtABusPhaseForLongerCutsTheTransfer) {
  Fixture f;
  std::vector<Cycles> edges;
  f.bus.on_fault_edge([&](Cycles at) { edges.push_back(at); });
  // From bit 6's slot of the first byte read (0xD0) until the clock of bit 4
  // is high (slots of 140 cycles, SCL high for the second half).
  f.bus.hold_sda_low_at({0x68, 1, 2, 6}, 380);
  std::vector<std::uint8_t> buf;
  EXPECT_EQ(f.master.read(0x68, 0x75, 3, buf), 0);
  EXPECT_EQ(buf, (std::vector<std::uint8_t>{0x9F, 0xFF, 0xFF}));
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(edges[1] - edges[0], 380u);
  auto log = f.bus.log_records();
  auto stop = std::find_if(log.begin(), log.end(), [&](const BusRecord& r) { return r.time == edges[1]; });
  ASSERT_NE(stop, log.end()) << f.wire();
  EXPECT_EQ(stop->kind, BusRecord::Kind::Stop);
  EXPECT_EQ(std::count(f.target.events.begin(), f.target.events.end(), "stop"), 2);
}

TEST(TwoWireElectrical, PushPullSdaFightingTheAcknowledgeIsReportedAndResolvesLow) {
  Fixture f;
  f.master.sda_push_pull = true;
  EXPECT_EQ(f.master.write(0x68, 0x6B, {0x00}), 0);  // wire-AND: the low side wins
  EXPECT_TRUE(f.reporter.contains("I2C", "contention on PB7 (SDA)"));
  EXPECT_TRUE(f.reporter.contains("I2C", "push-pull"));
}

TEST(TwoWireElectrical, PinsLeftAsInputsCannotDriveTheBus) {
  Fixture f;
  f.master.low_drive = PinDrive::Floating;
  f.master.high_drive = PinDrive::Floating;
  f.target.events.clear();
  EXPECT_EQ(f.master.write(0x68, 0x6B, {0x00}), 1);  // looks like an absent sensor
  EXPECT_TRUE(f.target.events.empty());
  EXPECT_TRUE(f.bus.log().empty());
}

TEST(TwoWireElectrical, AlternateFunctionPinIsReportedAsUnusable) {
  Fixture f;
  f.bus.scl().mcu_drive_changed(PinDrive::Peripheral, f.clock.now());
  EXPECT_TRUE(f.reporter.contains("I2C", "PB6 (SCL) is in alternate-function mode"));
  EXPECT_TRUE(f.bus.scl_level(f.clock.now()));
}

TEST(TwoWireLog, BoundedLogDropsOldestAndSinkSeesEverything) {
  Fixture f;
  std::vector<BusRecord> streamed;
  f.bus.set_log_sink([&](const BusRecord& r) { streamed.push_back(r); });
  f.bus.set_log_capacity(3);
  f.master.write(0x68, 0x6B, {0x80});
  EXPECT_EQ(f.wire(), "0x6B+ 0x80+ P");
  EXPECT_EQ(f.bus.dropped(), 2u);
  EXPECT_EQ(render_wire(streamed), "S 0xD0+ 0x6B+ 0x80+ P");

  f.bus.set_log_enabled(false);
  f.master.write(0x68, 0x6B, {0x00});
  EXPECT_EQ(f.wire(), "0x6B+ 0x80+ P");
  EXPECT_EQ(streamed.size(), 10u);
}

TEST(TwoWireLog, RenderedLogHasOneTimedLinePerTransaction) {
  Fixture f;
  f.master.write(0x68, 0x6B, {0x80});
  Cycles second = f.clock.now() + 1;
  f.clock.advance_to(second);
  f.master.write(0x69, 0x00, {});
  std::string text = f.bus.render_log();
  EXPECT_NE(text.find("S 0xD0+ 0x6B+ 0x80+ P\n"), std::string::npos);
  EXPECT_NE(text.find(format_time(f.bus.log()[5].time) + "  S 0xD2- P\n"), std::string::npos);
  // Records carry board time, strictly increasing along the wire.
  for (std::size_t i = 1; i < f.bus.log().size(); ++i) EXPECT_GT(f.bus.log()[i].time, f.bus.log()[i - 1].time);
}

}  // namespace
}  // namespace kestrel::sim
