// The gdb remote stub: framing and acknowledgements, registers and memory,
// breakpoints, continue and step on the real firmware image, and one session
// over a loopback socket.
#include <arpa/inet.h>
#include <capstone/capstone.h>
#include <gtest/gtest.h>

#include <regex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "sim/run/board_inputs.h"
#include "sim/debug/gdb_server.h"
#include "tests/support/board_harness.h"
#include "tests/support/loopback.h"

namespace kestrel::test {
namespace {

using sim::gdb::Session;
using sim::gdb::SessionEnd;

std::string checksum(const std::string& payload) {
  unsigned sum = 0;
  for (char c : payload) sum += std::uint8_t(c);
  char buf[3];
  std::snprintf(buf, sizeof buf, "%02x", sum & 0xFF);
  return buf;
}

std::string framed(const std::string& payload) { return "$" + payload + "#" + checksum(payload); }

std::string word(std::uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
  return buf;
}

std::uint32_t parse_word(const std::string& hex8) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | std::uint32_t(std::stoul(hex8.substr(2 * i, 2), nullptr, 16));
  return v;
}

class GdbStub : public ::testing::Test {
 protected:
  explicit GdbStub(sim::Cycles limit = sim::cycles_from_ms(2000))
      : session_(h_.board(), limit, [this](const std::string& text) { notes_.push_back(text); }) {}

  // Sends one packet with a correct checksum; returns the reply's payload
  // after checking its frame, checksum and the acknowledgement before it.
  std::string ask(const std::string& payload) {
    std::string out = session_.feed(framed(payload));
    EXPECT_EQ(out.substr(0, 1), "+") << "for " << payload;
    out.erase(0, 1);
    EXPECT_GE(out.size(), 4u) << "for " << payload;
    if (out.size() < 4) return "<no reply>";
    EXPECT_EQ(out[0], '$');
    std::string body = out.substr(1, out.size() - 4);
    EXPECT_EQ(out.substr(out.size() - 3), "#" + checksum(body)) << "for " << payload;
    return body;
  }

  std::uint32_t reg(unsigned n) { return parse_word(ask("p" + hexnum(n))); }
  static std::string hexnum(std::uint64_t v) {
    char buf[20];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
    return buf;
  }
  std::uint32_t sym(const char* name) { return h_.image().address_of(name); }

  BoardHarness h_;
  std::vector<std::string> notes_;
  Session session_;
};

TEST_F(GdbStub, FramesAcknowledgesAndResends) {
  // A packet split across reads is answered once it is complete.
  EXPECT_EQ(session_.feed("$?#"), "");
  EXPECT_EQ(session_.feed("3f"), "+" + framed("S05"));
  // A wrong checksum is refused and the packet ignored.
  EXPECT_EQ(session_.feed("$?#00"), "-");
  // '-' asks for the last reply again; '+' and noise between packets say nothing.
  EXPECT_EQ(session_.feed("-"), framed("S05"));
  EXPECT_EQ(session_.feed("+xyz"), "");
  // Two packets in one read, the first acknowledged before its reply.
  EXPECT_EQ(session_.feed(framed("qC") + framed("qAttached")), "+" + framed("QC1") + "+" + framed("1"));
  // Unknown packets get the empty reply.
  EXPECT_EQ(ask("qNoSuchThing"), "");
  // After no-ack mode is agreed, nothing more is acknowledged.
  EXPECT_EQ(session_.feed(framed("QStartNoAckMode")), "+" + framed("OK"));
  EXPECT_EQ(session_.feed(framed("qfThreadInfo")), framed("m1"));
  EXPECT_EQ(session_.feed("$qsThreadInfo#00"), "");
}

// The stub holds at most one PacketSize (0x1000) of a frame: a frame that
// runs past it without its '#' drops the connection with a message, however
// the bytes arrive.
TEST_F(GdbStub, FrameLongerThanPacketSizeDropsTheConnection) {
  std::string longest(0x1000 - 1, 'q');  // payload, '$' and '#' within PacketSize + 1
  EXPECT_EQ(session_.feed("$" + longest), "");
  EXPECT_EQ(session_.end(), SessionEnd::Running) << "a frame within PacketSize is still on its way";
  EXPECT_EQ(session_.feed("#" + checksum(longest)), "+$#00");
  for (std::size_t i = 0; i < 0x1000 / 512; ++i) EXPECT_EQ(session_.feed("$" + std::string(511, 'a')).find('+'), std::string::npos);
  EXPECT_EQ(session_.end(), SessionEnd::Running);
  EXPECT_EQ(session_.feed(std::string(64, 'a')), "");
  EXPECT_EQ(session_.end(), SessionEnd::Dropped);
  ASSERT_FALSE(notes_.empty());
  EXPECT_NE(notes_.back().find("a packet ran past 4096 bytes without its end; the connection is dropped"),
            std::string::npos);
}

// Arriving with its end in one piece does not make an overlong frame
// acceptable.
TEST_F(GdbStub, FrameLongerThanPacketSizeIsDroppedEvenWhenWhole) {
  std::string payload(0x1400, 'q');
  EXPECT_EQ(session_.feed("$" + payload + "#" + checksum(payload)), "");
  EXPECT_EQ(session_.end(), SessionEnd::Dropped);
}

// Line noise between frames is skipped whole; a '-' in it still asks for the
// last reply again.
TEST_F(GdbStub, NoiseBetweenFramesIsSkipped) {
  EXPECT_EQ(ask("?"), "S05");
  EXPECT_EQ(session_.feed(std::string(100'000, 'x') + framed("qC")), "+" + framed("QC1"));
  EXPECT_EQ(session_.feed("xx-xx"), framed("QC1"));
  EXPECT_EQ(session_.end(), SessionEnd::Running);
}

TEST_F(GdbStub, AnnouncesFeaturesAndDescribesTheRegisters) {
  std::string supported = ask("qSupported:multiprocess+;swbreak+;xmlRegisters=arm");
  EXPECT_NE(supported.find("PacketSize="), std::string::npos);
  EXPECT_NE(supported.find("qXfer:features:read+"), std::string::npos);
  EXPECT_EQ(ask("vCont?"), "vCont;c;C;s;S");

  // The description read in small pieces, as gdb may, adds up to one document.
  std::string xml;
  for (std::size_t offset = 0;; offset += 100) {
    std::string part = ask("qXfer:features:read:target.xml:" + hexnum(offset) + ",64");
    ASSERT_FALSE(part.empty());
    xml += part.substr(1);
    if (part[0] == 'l') break;
    ASSERT_EQ(part[0], 'm');
  }
  EXPECT_NE(xml.find("org.gnu.gdb.arm.m-profile"), std::string::npos);
  EXPECT_NE(xml.find("name=\"xpsr\""), std::string::npos);
  EXPECT_EQ(xml.substr(xml.size() - 10), "</target>\n");
  EXPECT_EQ(ask("qXfer:features:read:other.xml:0,100"), "E00");
}

TEST_F(GdbStub, RegistersAfterResetAndTheirWrites) {
  sim::Cycles before = h_.board().clock().now();
  std::string g = ask("g");
  ASSERT_EQ(g.size(), 23u * 8);  // r0-r15, xpsr, msp, psp, primask, basepri, faultmask, control
  std::uint32_t vectors[2];
  h_.board().cpu().read_memory(0x08000000, vectors, sizeof vectors);
  EXPECT_EQ(parse_word(g.substr(13 * 8, 8)), vectors[0]);  // sp: the initial stack pointer
  EXPECT_EQ(parse_word(g.substr(15 * 8, 8)), sym("Reset_Handler"));
  EXPECT_EQ(parse_word(g.substr(16 * 8, 8)), 0x01000000u);  // xpsr: Thumb state
  EXPECT_EQ(parse_word(g.substr(17 * 8, 8)), vectors[0]);  // msp: the active stack pointer
  EXPECT_EQ(reg(15), sym("Reset_Handler"));

  EXPECT_EQ(ask("P3=" + word(0x12345678)), "OK");
  EXPECT_EQ(h_.board().cpu().reg(3), 0x12345678u);
  // G writes all of them in gdb's order; the PC loses the Thumb bit.
  std::string regs;
  const std::uint32_t sp = 0x20008000;
  for (unsigned n = 0; n < 23; ++n) {
    std::uint32_t v = n == 13 || n == 17 ? sp : n == 15 ? sym("main") | 1 : n == 16 ? 0x61000000 : 0x100 + n;
    if (n > 17) v = n == 19 ? 1 : n == 20 ? 0x80 : 0;  // psp, primask, basepri, faultmask, control
    regs += word(v);
  }
  EXPECT_EQ(ask("G" + regs), "OK");
  EXPECT_EQ(h_.board().cpu().sysreg(sim::SysReg::Primask), 1u);
  EXPECT_EQ(h_.board().cpu().sysreg(sim::SysReg::Basepri), 0x80u);
  EXPECT_EQ(h_.board().cpu().reg(13), sp);
  EXPECT_EQ(h_.board().cpu().reg(7), 0x107u);
  EXPECT_EQ(h_.board().cpu().reg(15), sym("main"));
  EXPECT_EQ(h_.board().cpu().xpsr() & 0xF1000000, 0x61000000u);

  // Bad requests are errors, not crashes.
  for (const char* bad : {"p17", "pzz", "P1", "P1=123", "Gabc"}) EXPECT_EQ(ask(bad)[0], 'E') << bad;
  // None of this is board time.
  EXPECT_EQ(h_.board().clock().now(), before);
}

TEST_F(GdbStub, ReadsAndWritesMemory) {
  std::uint32_t vectors[2];
  h_.board().cpu().read_memory(0x08000000, vectors, sizeof vectors);
  EXPECT_EQ(ask("m8000000,8"), word(vectors[0]) + word(vectors[1]));
  EXPECT_EQ(vectors[1], sym("Reset_Handler") | 1);

  std::uint32_t at = h_.scratch(16);
  EXPECT_EQ(ask("M" + hexnum(at) + ",5:0102a0fe7f"), "OK");
  EXPECT_EQ(ask("m" + hexnum(at) + ",5"), "0102a0fe7f");
  EXPECT_EQ(h_.get_bytes(at, 5), (std::vector<std::uint8_t>{1, 2, 0xA0, 0xFE, 0x7F}));

  // Peripheral registers are read through their models: FLASH_ACR resets
  // with the prefetch buffer on.
  EXPECT_EQ(ask("m40022000,4"), word(0x30));
  // Nothing mapped: an error; a range running off the end of SRAM: what there is.
  EXPECT_EQ(ask("m30000000,4"), "E0e");
  EXPECT_EQ(ask("m2000fffe,4").size(), 4u);
  for (const char* bad : {"m1234", "mxyz,4", "M20000000,2:01", "M20000000,1:0g", "M20000000,1"})
    EXPECT_EQ(ask(bad)[0], 'E') << bad;
  // Zero bytes, anywhere: no bytes back, and the session goes on.
  for (const char* none : {"m20000000,0", "m0,0", "m30000000,0", "mffffffff,0", "M20000000,0:"})
    EXPECT_EQ(ask(none), std::string(none)[0] == 'M' ? "OK" : "") << none;
  EXPECT_EQ(ask("m" + hexnum(at) + ",1"), "01");
}

TEST_F(GdbStub, BreakpointAtMainThenStep) {
  std::uint32_t main = sym("main");
  EXPECT_EQ(ask("Z0," + hexnum(main) + ",2"), "OK");
  EXPECT_EQ(ask("c"), "S05");
  EXPECT_EQ(reg(15), main);
  EXPECT_EQ(ask("?"), "S05");

  // One step is one instruction, and board time moves by its cycles (one
  // board tick per cycle at main's 72 MHz HCLK).
  sim::CortexM3& cpu = h_.board().cpu();
  ASSERT_EQ(cpu.hclk_hz(), sim::kCoreHz);
  sim::Cycles t = h_.board().clock().now();
  std::uint64_t cycles = cpu.core_cycles(), insns = cpu.instructions();
  std::uint64_t exceptions = cpu.exceptions_taken();
  std::uint16_t first = 0;
  cpu.read_memory(main, &first, 2);
  EXPECT_EQ(ask("s"), "S05");
  ASSERT_EQ(cpu.exceptions_taken(), exceptions);
  EXPECT_EQ(reg(15), main + ((first >> 11) >= 0x1D ? 4 : 2));  // main opens with a push, not a branch
  EXPECT_EQ(cpu.instructions(), insns + 1);
  EXPECT_EQ(h_.board().clock().now() - t, cpu.core_cycles() - cycles);
  EXPECT_GE(cpu.core_cycles() - cycles, 1u);
  EXPECT_EQ(ask("vCont;s:1"), "S05");
  EXPECT_EQ(cpu.instructions(), insns + 2);
  EXPECT_EQ(h_.board().clock().now() - t, cpu.core_cycles() - cycles);

  // A removed breakpoint no longer stops the run; z for an address never set is harmless.
  EXPECT_EQ(ask("z0," + hexnum(main) + ",2"), "OK");
  EXPECT_FALSE(cpu.watching(main));
  EXPECT_EQ(ask("z1,8000200,2"), "OK");
}

TEST_F(GdbStub, DataWatchpointsStopAfterTheAccessingInstruction) {
  // SystemCoreClock is written once, when start-up copies the initialised
  // data into RAM, and read when SysTick is set up.
  std::uint32_t clock_var = sym("SystemCoreClock");
  std::string at = hexnum(clock_var);
  auto where = [&] { return h_.image().describe(reg(15)); };
  EXPECT_EQ(ask("Z2," + at + ",4"), "OK");
  EXPECT_EQ(ask("c"), "T05watch:" + at + ";");
  EXPECT_EQ(h_.board().cpu().read32(clock_var), 72'000'000u) << "the store has completed, at " << where();
  EXPECT_EQ(ask("z2," + at + ",4"), "OK");
  EXPECT_EQ(ask("Z3," + at + ",4"), "OK");
  EXPECT_EQ(ask("c"), "T05rwatch:" + at + ";");
  EXPECT_EQ(where().rfind("SysTick_Init", 0), 0u) << where();
  EXPECT_EQ(ask("z3," + at + ",4"), "OK");
  // Access watchpoints come and go; bad ranges are refused.
  EXPECT_EQ(ask("Z4," + hexnum(sym("TimingDelay")) + ",4"), "OK");
  EXPECT_EQ(ask("z4," + hexnum(sym("TimingDelay")) + ",4"), "OK");
  for (const char* bad : {"Z2,20000000,0", "Z3,ffffffff,8", "Z4,zz,4"}) EXPECT_EQ(ask(bad)[0], 'E') << bad;
  EXPECT_EQ(ask("Z5,20000000,4"), "");  // not a kind the protocol has
}

TEST_F(GdbStub, MonitorCommandsAnswerInHex) {
  auto monitor = [&](const std::string& command) {
    std::string hex;
    for (unsigned char c : command) {
      char byte[3];
      std::snprintf(byte, sizeof byte, "%02x", c);
      hex += byte;
    }
    std::string reply = ask("qRcmd," + hex), text;
    for (std::size_t i = 0; i + 1 < reply.size(); i += 2) text += char(std::stoi(reply.substr(i, 2), nullptr, 16));
    return text;
  };
  EXPECT_EQ(monitor("time"), "board time 0.000000 s (0 cycles at 72 MHz)\n");
  EXPECT_EQ(ask("Z0," + hexnum(sym("main")) + ",2"), "OK");
  EXPECT_EQ(ask("c"), "S05");
  EXPECT_NE(monitor("time"), "board time 0.000000 s (0 cycles at 72 MHz)\n");
  std::uint32_t reset_handler = sym("Reset_Handler");
  EXPECT_EQ(monitor("reset"), "core reset: halted at " + sim::hex(reset_handler) + "\n");
  EXPECT_EQ(reg(15), reset_handler);
  EXPECT_NE(monitor("frobnicate").find("unknown monitor command"), std::string::npos);
}

// Inputs to the board from the debugger, stamped with the present board time
// and recorded in the board's scenario like any other input.
TEST_F(GdbStub, MonitorCommandsTiltTapFaultAndSendSerial) {
  auto monitor = [&](const std::string& command) {
    std::string hex;
    for (unsigned char c : command) {
      char byte[3];
      std::snprintf(byte, sizeof byte, "%02x", c);
      hex += byte;
    }
    std::string reply = ask("qRcmd," + hex), text;
    for (std::size_t i = 0; i + 1 < reply.size(); i += 2) text += char(std::stoi(reply.substr(i, 2), nullptr, 16));
    return text;
  };
  EXPECT_EQ(ask("Z0," + hexnum(sym("main")) + ",2"), "OK");
  EXPECT_EQ(ask("c"), "S05");
  sim::Board& b = h_.board();
  sim::Cycles now = b.clock().now();
  std::string said = monitor("tilt 0 30 0 500ms");
  EXPECT_NE(said.find("the board turns to roll 0 pitch 30 yaw 0 from "), std::string::npos) << said;
  const sim::MotionEntry& target = b.scenario().motion.back();
  EXPECT_EQ(target.pitch, 30);
  EXPECT_EQ(target.at, sim::input_time(now) + sim::cycles_from_ms(500));
  EXPECT_NE(monitor("tap x down").find("a tap along x down"), std::string::npos);
  ASSERT_EQ(b.scenario().taps.size(), 1u);
  EXPECT_EQ(b.scenario().taps[0].direction, -1);
  EXPECT_NE(monitor("serial hi\\r\\x41").find("4 bytes start to arrive on PA10"), std::string::npos);
  EXPECT_EQ(b.scenario().serial_input.back().bytes, (std::vector<std::uint8_t>{'h', 'i', '\r', 'A'}));
  EXPECT_NE(monitor("fault flash_dead at=3s").find("flash_dead from 3.000000 s"), std::string::npos);
  ASSERT_FALSE(b.scenario().faults.empty());
  EXPECT_EQ(b.scenario().faults.back().kind, sim::Fault::Kind::FlashDead);
  EXPECT_EQ(b.scenario().faults.back().at, sim::cycles_from_ms(3000));
  const std::pair<const char*, const char*> refused[] = {
      {"tilt 0 400 0", "monitor tilt: a turn's angles lie between -360 and 360 degrees"},
      {"tilt 0 pi 0", "'pi' is not an angle"},
      {"tap w", "a tap's axis is x, y or z, not 'w'"},
      {"fault sensor_absent", "sensor_absent shapes the board from power-on"},
      {"fault meteor", "unknown fault kind 'meteor'"},
      {"fault flash_dead at", "'at' is not KEY=VALUE"},
      {"serial \\q", "unknown escape \\q"},
  };
  for (const auto& [command, message] : refused) {
    std::string reply = monitor(command);
    EXPECT_NE(reply.find(message), std::string::npos) << command << ": " << reply;
  }
  EXPECT_NE(monitor("help").find("monitor tilt R P Y [OVER]"), std::string::npos);
}

TEST_F(GdbStub, StepsOneInstructionAtATimeThroughCodeThatHasRunBefore) {
  // Code translated before the first step (the run up to mpu_init) must
  // still stop after one instruction, across branches and calls.
  ASSERT_EQ(ask("Z0," + hexnum(sym("mpu_init")) + ",2"), "OK");
  ASSERT_EQ(ask("c"), "S05");
  ASSERT_EQ(ask("z0," + hexnum(sym("mpu_init")) + ",2"), "OK");

  csh cs;
  ASSERT_EQ(cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &cs), CS_ERR_OK);
  sim::CortexM3& cpu = h_.board().cpu();
  int checked_branches = 0, checked_sequential = 0;
  for (int i = 0; i < 400; ++i) {
    std::uint32_t pc = cpu.reg(15);
    std::uint8_t code[4];
    cpu.read_memory(pc, code, 4);
    cs_insn* insn = nullptr;
    ASSERT_EQ(cs_disasm(cs, code, 4, pc, 1, &insn), 1u);
    std::string mnemonic = insn->mnemonic, ops = insn->op_str;
    std::uint32_t next = pc + insn->size;
    cs_free(insn, 1);
    sim::Cycles t = h_.board().clock().now();
    std::uint64_t exceptions = cpu.exceptions_taken(), cycles = cpu.core_cycles(), insns = cpu.instructions();
    ASSERT_EQ(ask("s"), "S05");
    std::uint32_t now_pc = cpu.reg(15);
    if (cpu.exceptions_taken() != exceptions) continue;  // an interrupt came in first
    // One instruction, the clock moved by its cycles (72 MHz HCLK: a tick each).
    ASSERT_EQ(cpu.instructions(), insns + 1) << "at " << std::hex << pc;
    ASSERT_EQ(h_.board().clock().now() - t, cpu.core_cycles() - cycles) << "at " << std::hex << pc;
    bool direct = (mnemonic[0] == 'b' && mnemonic.rfind("bx", 0) != 0 && mnemonic.rfind("blx", 0) != 0 &&
                   mnemonic.rfind("bic", 0) != 0 && mnemonic.rfind("bfi", 0) != 0 && mnemonic.rfind("bfc", 0) != 0) ||
                  mnemonic.rfind("cb", 0) == 0;
    bool may_branch = ops.find("pc") != std::string::npos || mnemonic.rfind("it", 0) == 0 || mnemonic[0] == 'b' ||
                      mnemonic.rfind("tb", 0) == 0 || mnemonic.rfind("cb", 0) == 0;
    if (direct) {
      std::uint32_t target = std::uint32_t(std::stoul(ops.substr(ops.find('#') + 1), nullptr, 16));
      EXPECT_TRUE(now_pc == next || now_pc == target) << mnemonic << " " << ops << " at " << std::hex << pc << " went to " << now_pc;
      ++checked_branches;
    } else if (!may_branch) {
      EXPECT_EQ(now_pc, next) << mnemonic << " " << ops << " at " << std::hex << pc;
      ++checked_sequential;
    }
  }
  cs_close(&cs);
  EXPECT_GT(checked_branches, 20);
  EXPECT_GT(checked_sequential, 100);
}

TEST_F(GdbStub, ContinueStopsWhereAPlainRunStops) {
  // Continuing runs the board in slices; the run is the same as one without a debugger.
  std::uint32_t target = sym("mpu_init");
  BoardHarness plain;
  plain.board().cpu().watch(target);
  ASSERT_EQ(plain.board().run_for(sim::cycles_from_ms(2000)), sim::RunEnd::Watchpoint);

  EXPECT_EQ(ask("Z1," + hexnum(target) + ",2"), "OK");
  EXPECT_EQ(ask("vCont;c"), "S05");
  EXPECT_EQ(reg(15), target);
  EXPECT_GT(h_.board().clock().now(), 2 * Session::kSlice);
  EXPECT_EQ(h_.board().clock().now(), plain.board().clock().now());
  EXPECT_EQ(h_.serial(), plain.serial());
}

TEST_F(GdbStub, InterruptStopsTheRunBetweenSlices) {
  int asked = 0;
  session_.set_interrupt_check([&] { return ++asked == 3; });
  EXPECT_EQ(ask("c"), "S02");
  EXPECT_GE(h_.board().clock().now(), 3 * Session::kSlice);
  EXPECT_LT(h_.board().clock().now(), 4 * Session::kSlice);
  EXPECT_EQ(ask("?"), "S02");
  EXPECT_EQ(session_.end(), SessionEnd::Running);
}

TEST_F(GdbStub, FirmwareFaultStopsWithSegv) {
  // A jump into nothing: the instruction fetch faults.
  EXPECT_EQ(ask("Pf=" + word(0x30000000)), "OK");
  EXPECT_EQ(ask("c"), "S0B");
  EXPECT_EQ(session_.run_end(), sim::RunEnd::Fault);
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_NE(notes_[0].find("30000000"), std::string::npos) << notes_[0];
  // The target stays stopped for inspection; continuing cannot leave the fault.
  EXPECT_EQ(ask("?"), "S0B");
  EXPECT_EQ(ask("c"), "S0B");
  EXPECT_EQ(ask("s"), "S0B");
  EXPECT_EQ(session_.end(), SessionEnd::Running);
}

TEST_F(GdbStub, StepOntoMainsExitEndsTheRun) {
  // bx r1 in scratch RAM, with r1 pointing at where main returns to and r0 as main's result.
  std::uint32_t at = h_.scratch();
  EXPECT_EQ(ask("M" + hexnum(at) + ",2:0847"), "OK");
  EXPECT_EQ(ask("P0=" + word(7)), "OK");
  EXPECT_EQ(ask("P1=" + word(sym("main_exit") | 1)), "OK");
  EXPECT_EQ(ask("Pf=" + word(at)), "OK");
  EXPECT_EQ(ask("s"), "W07");
  EXPECT_EQ(session_.end(), SessionEnd::RunEnded);
  EXPECT_EQ(session_.run_end(), sim::RunEnd::MainReturned);
  EXPECT_EQ(h_.board().main_result(), 7);
}

TEST_F(GdbStub, KillAndDetachEndTheSession) {
  EXPECT_EQ(session_.feed(framed("k")), "+");
  EXPECT_EQ(session_.end(), SessionEnd::Killed);

  Session other(h_.board(), sim::cycles_from_ms(10));
  EXPECT_EQ(other.feed(framed("D")), "+" + framed("OK"));
  EXPECT_EQ(other.end(), SessionEnd::Detached);
}

class GdbStubShortRun : public GdbStub {
 protected:
  GdbStubShortRun() : GdbStub(sim::cycles_from_ms(5)) {}
};

TEST_F(GdbStubShortRun, TimeLimitEndsTheRun) {
  EXPECT_EQ(ask("c"), "W00");
  EXPECT_GE(h_.board().clock().now(), sim::cycles_from_ms(5));
  EXPECT_LT(h_.board().clock().now(), sim::cycles_from_ms(5) + 100);
  EXPECT_EQ(session_.end(), SessionEnd::RunEnded);
  EXPECT_EQ(session_.run_end(), sim::RunEnd::TimeLimit);
}

// A client on the loopback interface: connect, ask where the target stands,
// read the registers, kill it.
TEST(GdbStubOverTcp, LoopbackSession) {
  BoardHarness h;
  sim::gdb::TcpListener listener(0);
  ASSERT_NE(listener.port(), 0);
  EXPECT_THROW(sim::gdb::TcpListener{listener.port()}, std::runtime_error);  // the port is taken

  std::vector<std::string> replies;
  std::thread client([&] {
    int fd = kestrel::test::connect_loopback(listener.port());
    if (fd < 0) return;
    auto exchange = [&](const std::string& packet) {
      std::string out = framed(packet);
      ::send(fd, out.data(), out.size(), 0);
      std::string in;
      char buf[1024];
      // '+' then "$...#xx"
      while (in.size() < 4 || in[in.size() - 3] != '#') {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, std::size_t(n));
      }
      replies.push_back(in);
    };
    exchange("?");
    exchange("g");
    std::string kill = framed("k");
    ::send(fd, kill.data(), kill.size(), 0);
    char buf[16];
    ::recv(fd, buf, sizeof buf, 0);  // the ack, then the stub closes
    ::close(fd);
  });
  auto connection = listener.accept();
  Session session(h.board(), sim::cycles_from_ms(10));
  EXPECT_EQ(sim::gdb::serve(session, *connection), SessionEnd::Killed);
  connection.reset();
  client.join();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], "+" + framed("S05"));
  ASSERT_EQ(replies[1].size(), 1 + 1 + 23 * 8 + 3);
  EXPECT_EQ(parse_word(replies[1].substr(2 + 15 * 8, 8)), h.image().address_of("Reset_Handler"));
}

// A web page's request, sent by the browser to the gdb port, carries gdb
// packets in its body: the connection is closed before any of them is read,
// and the stub waits on for gdb.
TEST(GdbStubOverTcp, RefusesAConnectionThatOpensWithAnHttpRequest) {
  BoardHarness h;
  std::vector<std::string> notes;
  sim::gdb::TcpListener listener(0, [&](const std::string& text) { notes.push_back(text); });
  auto connect_to_stub = [&] {
    int fd = kestrel::test::connect_loopback(listener.port());
    EXPECT_GE(fd, 0);
    return fd;
  };
  const std::uint32_t ram = 0x20000000;
  const std::uint32_t before = h.board().cpu().read32(ram);
  std::string page_closed, reply;
  std::thread client([&] {
    int page = connect_to_stub();
    std::string post = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n\r\n" +
                       framed("M20000000,4:efbeadde") + framed("k");
    ::send(page, post.data(), post.size(), MSG_NOSIGNAL);
    char buf[64];
    ssize_t n = ::recv(page, buf, sizeof buf, 0);
    page_closed = n == 0 ? "closed" : "answered " + std::to_string(n);
    ::close(page);
    int gdb = connect_to_stub();
    std::string ask = framed("m20000000,4") + framed("k");
    ::send(gdb, ask.data(), ask.size(), MSG_NOSIGNAL);
    while (reply.find('#') == std::string::npos || reply.size() < reply.find('#') + 3) {
      ssize_t got = ::recv(gdb, buf, sizeof buf, 0);
      if (got <= 0) break;
      reply.append(buf, std::size_t(got));
    }
    ::close(gdb);
  });
  auto connection = listener.accept();
  Session session(h.board(), sim::cycles_from_ms(10));
  EXPECT_EQ(sim::gdb::serve(session, *connection), SessionEnd::Killed);
  connection.reset();
  client.join();
  EXPECT_EQ(page_closed, "closed");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("it began with an HTTP request"), std::string::npos) << notes[0];
  EXPECT_EQ(h.board().cpu().read32(ram), before) << "the page's memory write reached the board";
  const std::string expected = "+" + framed(word(before));
  EXPECT_EQ(reply.substr(0, expected.size()), expected);
}

// gdb itself, in batch mode, against the stub.
// Runs gdb-multiarch in batch mode with `commands` against a stub serving
// `h`'s board; returns what gdb printed and how the session ended.
std::pair<std::string, SessionEnd> run_gdb(BoardHarness& h, const std::string& commands) {
  sim::gdb::TcpListener listener(0);
  std::string port = std::to_string(listener.port());
  std::string output;
  std::thread gdb([&] {
    std::string command = "timeout 60 gdb-multiarch --batch -nx " + firmware_file("kestrel-test.elf") +
                          " -ex 'target remote 127.0.0.1:" + port + "' " + commands + " 2>&1";
    if (std::FILE* p = ::popen(command.c_str(), "r")) {
      char buf[512];
      while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) output.append(buf, n);
      ::pclose(p);
    }
    // Should gdb never have connected, this ends the wait for it.
    if (int fd = kestrel::test::connect_loopback(listener.port()); fd >= 0) ::close(fd);
  });
  auto connection = listener.accept();
  Session session(h.board(), sim::cycles_from_ms(2000));
  SessionEnd how = sim::gdb::serve(session, *connection);
  connection.reset();
  gdb.join();
  return {output, how};
}

TEST(GdbStubWithGdb, BreakStepAndKill) {
  ASSERT_EQ(std::system("command -v gdb-multiarch > /dev/null 2>&1"), 0)
      << "gdb-multiarch is missing: scripts/install-deps.sh installs it";
  BoardHarness h;
  auto [output, how] = run_gdb(h, "-ex 'break main' -ex 'continue' -ex 'print/x $pc' -ex 'stepi' -ex 'print/x $pc'"
                                  " -ex 'print/x $xpsr & 0x1000000' -ex 'kill'");
  EXPECT_EQ(how, SessionEnd::Killed) << output;
  char main_pc[32];
  std::snprintf(main_pc, sizeof main_pc, "$1 = 0x%x", h.image().address_of("main"));
  EXPECT_NE(output.find("Breakpoint 1, main ()"), std::string::npos) << output;
  EXPECT_NE(output.find(main_pc), std::string::npos) << output;
  std::snprintf(main_pc, sizeof main_pc, "$2 = 0x%x", h.image().address_of("main") + 4);  // past its 32-bit push
  EXPECT_NE(output.find(main_pc), std::string::npos) << output;
  EXPECT_NE(output.find("$3 = 0x1000000"), std::string::npos) << output;
}

// Watchpoints, system registers and monitor commands from gdb itself.
TEST(GdbStubWithGdb, WatchpointsAndMonitorCommands) {
  ASSERT_EQ(std::system("command -v gdb-multiarch > /dev/null 2>&1"), 0)
      << "gdb-multiarch is missing: scripts/install-deps.sh installs it";
  BoardHarness h;
  auto [output, how] = run_gdb(h, "-ex 'break main' -ex 'continue' -ex 'watch CurrentTextColor' -ex 'continue'"
                                  " -ex 'delete' -ex 'rwatch SystemCoreClock' -ex 'continue'"
                                  " -ex 'info registers msp primask' -ex 'monitor time' -ex 'monitor reset'"
                                  " -ex 'maintenance flush register-cache' -ex 'print/x $pc' -ex 'kill'");
  EXPECT_EQ(how, SessionEnd::Killed) << output;
  // The panel driver sets its text colour to red (0xF800) before anything else.
  EXPECT_NE(output.find("Hardware watchpoint 2: CurrentTextColor\n\nOld value = 0\nNew value = 63488"),
            std::string::npos) << output;
  EXPECT_NE(output.find("in LCD_SetColors"), std::string::npos) << output;
  EXPECT_NE(output.find("Hardware read watchpoint 3: SystemCoreClock\n\nValue = 72000000"), std::string::npos)
      << output;
  EXPECT_NE(output.find("in SysTick_Init"), std::string::npos) << output;
  EXPECT_TRUE(std::regex_search(output, std::regex("msp +0x2000[0-9a-f]{4}"))) << output;
  EXPECT_TRUE(std::regex_search(output, std::regex("primask +0x0"))) << output;
  EXPECT_TRUE(std::regex_search(output, std::regex("board time [0-9]+\\.[0-9]{6} s"))) << output;
  char reset_pc[48];
  std::snprintf(reset_pc, sizeof reset_pc, "= 0x%x", h.image().address_of("Reset_Handler"));
  EXPECT_NE(output.find(std::string("core reset: halted at ")), std::string::npos) << output;
  EXPECT_NE(output.rfind(reset_pc), std::string::npos) << output;
}

}  // namespace
}  // namespace kestrel::test
