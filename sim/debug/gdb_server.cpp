#include "sim/debug/gdb_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "sim/base/duration.h"
#include "sim/base/report.h"
#include "sim/host/http_peer.h"
#include "sim/run/board_inputs.h"

namespace kestrel::sim::gdb {

namespace {

// Registers in the order of the target description below: r0-r12, sp, lr, pc,
// xpsr, then the system registers msp, psp, primask, basepri, faultmask, control.
constexpr unsigned kRegisterCount = 23;
constexpr unsigned kXpsr = 16;
constexpr SysReg kSystemRegisters[] = {SysReg::Msp,     SysReg::Psp,       SysReg::Primask,
                                       SysReg::Basepri, SysReg::Faultmask, SysReg::Control};
constexpr std::uint32_t kThumbBit = 1u << 24;
// Largest packet we accept, and so the largest memory read answered at once
// (two hex digits per byte, plus the framing).
constexpr std::size_t kPacketSize = 0x1000;
constexpr std::size_t kMaxTransfer = (kPacketSize - 16) / 2;

// What gdb needs to know about the core: the M-profile register set.
constexpr std::string_view kTargetXml =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
    "<target version=\"1.0\">\n"
    "  <architecture>arm</architecture>\n"
    "  <feature name=\"org.gnu.gdb.arm.m-profile\">\n"
    "    <reg name=\"r0\" bitsize=\"32\"/>\n"
    "    <reg name=\"r1\" bitsize=\"32\"/>\n"
    "    <reg name=\"r2\" bitsize=\"32\"/>\n"
    "    <reg name=\"r3\" bitsize=\"32\"/>\n"
    "    <reg name=\"r4\" bitsize=\"32\"/>\n"
    "    <reg name=\"r5\" bitsize=\"32\"/>\n"
    "    <reg name=\"r6\" bitsize=\"32\"/>\n"
    "    <reg name=\"r7\" bitsize=\"32\"/>\n"
    "    <reg name=\"r8\" bitsize=\"32\"/>\n"
    "    <reg name=\"r9\" bitsize=\"32\"/>\n"
    "    <reg name=\"r10\" bitsize=\"32\"/>\n"
    "    <reg name=\"r11\" bitsize=\"32\"/>\n"
    "    <reg name=\"r12\" bitsize=\"32\"/>\n"
    "    <reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/>\n"
    "    <reg name=\"lr\" bitsize=\"32\"/>\n"
    "    <reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>\n"
    "    <reg name=\"xpsr\" bitsize=\"32\"/>\n"
    "  </feature>\n"
    "  <feature name=\"org.gnu.gdb.arm.m-system\">\n"
    "    <reg name=\"msp\" bitsize=\"32\" type=\"data_ptr\" group=\"system\"/>\n"
    "    <reg name=\"psp\" bitsize=\"32\" type=\"data_ptr\" group=\"system\"/>\n"
    "    <reg name=\"primask\" bitsize=\"32\" group=\"system\"/>\n"
    "    <reg name=\"basepri\" bitsize=\"32\" group=\"system\"/>\n"
    "    <reg name=\"faultmask\" bitsize=\"32\" group=\"system\"/>\n"
    "    <reg name=\"control\" bitsize=\"32\" group=\"system\"/>\n"
    "  </feature>\n"
    "</target>\n";

constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex_bytes(const std::uint8_t* data, std::size_t n) {
  std::string s;
  s.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    s += kHexDigits[data[i] >> 4];
    s += kHexDigits[data[i] & 15];
  }
  return s;
}

// A register as gdb sees it: the target's bytes (little-endian) in hex.
std::string hex_word(std::uint32_t v) {
  std::uint8_t b[4] = {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
  return hex_bytes(b, 4);
}

std::optional<std::vector<std::uint8_t>> parse_hex_bytes(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); i += 2) {
    int hi = hex_value(s[i]), lo = hex_value(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(std::uint8_t(hi << 4 | lo));
  }
  return out;
}

std::optional<std::uint32_t> parse_target_word(std::string_view s) {
  auto b = parse_hex_bytes(s);
  if (!b || b->size() != 4) return std::nullopt;
  return std::uint32_t((*b)[0]) | std::uint32_t((*b)[1]) << 8 | std::uint32_t((*b)[2]) << 16 |
         std::uint32_t((*b)[3]) << 24;
}

// A number in the packet's own notation (hex, most significant digit first).
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (s.empty() || s.size() > 16) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    int d = hex_value(c);
    if (d < 0) return std::nullopt;
    v = v << 4 | unsigned(d);
  }
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t i = s.find(sep);
    parts.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return parts;
    s.remove_prefix(i + 1);
  }
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// errno values gdb understands in an "Enn" reply.
const std::string kBadAddress = "E0e";  // EFAULT
const std::string kBadRequest = "E16";  // EINVAL

}  // namespace

Session::Session(Board& board, Cycles time_limit, std::function<void(const std::string&)> note)
    : board_(board), time_limit_(time_limit), note_(std::move(note)) {
  if (auto s = board_.image().symbol("main_exit")) main_exit_ = s->address;
}

std::string Session::frame(const std::string& payload) const {
  std::string out = "$";
  unsigned sum = 0;
  for (char c : payload) {
    // '#', '$' and '}' would end or confuse the frame, '*' starts a run-length code.
    if (c == '#' || c == '$' || c == '}' || c == '*') {
      out += '}';
      c = char(c ^ 0x20);
      sum += '}';
    }
    out += c;
    sum += std::uint8_t(c);
  }
  out += '#';
  out += kHexDigits[(sum >> 4) & 15];
  out += kHexDigits[sum & 15];
  return out;
}

std::string Session::feed(std::string_view bytes) {
  input_.append(bytes);
  std::string out;
  while (!input_.empty() && end_ == SessionEnd::Running) {
    if (input_[0] != '$') {
      // '+' acknowledges what we sent; '-' asks for it again. An interrupt
      // byte while the target is stopped has nothing to stop; anything
      // else between packets is line noise. All of it up to the next frame
      // goes at once.
      std::size_t frame_start = std::min(input_.find('$'), input_.size());
      if (ack_mode_ && !last_sent_.empty() && input_.find('-') < frame_start) out += last_sent_;
      input_.erase(0, frame_start);
      continue;
    }
    std::size_t hash = input_.find('#');
    if (std::min(hash, input_.size()) > kPacketSize + 1) {
      // gdb keeps to the PacketSize it was told; a frame that runs past it
      // (ended or not) is not gdb, and holding it would let the peer take all
      // the host's memory.
      if (note_)
        note_("gdb: a packet ran past " + std::to_string(kPacketSize) +
              " bytes without its end; the connection is dropped and the run goes on");
      input_.clear();
      end_ = SessionEnd::Dropped;
      break;
    }
    if (hash == std::string::npos || hash + 2 >= input_.size()) break;  // the rest is still on its way
    std::string body = input_.substr(1, hash - 1);
    int hi = hex_value(input_[hash + 1]), lo = hex_value(input_[hash + 2]);
    input_.erase(0, hash + 3);
    unsigned sum = 0;
    for (char b : body) sum += std::uint8_t(b);
    if (hi < 0 || lo < 0 || unsigned(hi << 4 | lo) != (sum & 0xFF)) {
      if (ack_mode_) out += '-';
      continue;
    }
    if (ack_mode_) out += '+';
    std::string packet;
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (body[i] == '}' && i + 1 < body.size())
        packet += char(body[++i] ^ 0x20);
      else
        packet += body[i];
    }
    std::string reply = handle(packet);
    if (packet == "k") break;  // a kill has no reply
    last_sent_ = frame(reply);
    out += last_sent_;
  }
  return out;
}

std::string Session::handle(const std::string& packet) {
  if (packet.empty()) return "";
  std::string_view args = std::string_view(packet).substr(1);
  switch (packet[0]) {
    case '?':
      return last_stop_;
    case 'g':
      return read_registers();
    case 'G': {
      if (args.size() < 16 * 8) return kBadRequest;
      std::vector<std::uint32_t> values;
      for (std::size_t i = 0; i + 8 <= args.size() && values.size() < kRegisterCount; i += 8) {
        auto v = parse_target_word(args.substr(i, 8));
        if (!v) return kBadRequest;
        values.push_back(*v);
      }
      for (unsigned n = 0; n < values.size(); ++n) write_register(n, values[n]);
      return "OK";
    }
    case 'p': {
      auto n = parse_number(args);
      if (!n || *n >= kRegisterCount) return kBadRequest;
      return read_register(unsigned(*n));
    }
    case 'P': {
      auto parts = split(args, '=');
      if (parts.size() != 2) return kBadRequest;
      auto n = parse_number(parts[0]);
      auto v = parse_target_word(parts[1]);
      if (!n || !v || *n >= kRegisterCount) return kBadRequest;
      write_register(unsigned(*n), *v);
      return "OK";
    }
    case 'm':
      return read_memory(std::string(args));
    case 'M':
      return write_memory(std::string(args));
    case 'Z':
    case 'z':
      return breakpoint(packet);
    case 'c':
    case 's':
      return resume(packet[0], std::string(args));
    case 'C':
    case 'S': {
      // Continue or step "with a signal": the board has no signals to deliver.
      std::size_t semi = args.find(';');
      return resume(char(packet[0] - 'A' + 'a'), semi == std::string_view::npos ? "" : std::string(args.substr(semi + 1)));
    }
    case 'k':
      end_ = SessionEnd::Killed;
      return "";
    case 'D':
      end_ = SessionEnd::Detached;
      return "OK";
    case 'H':  // select a thread: there is only one
    case 'T':  // is the thread alive: it is
      return "OK";
    case 'q':
      if (starts_with(packet, "qSupported")) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx", kPacketSize);
        return "PacketSize=" + std::string(size) + ";qXfer:features:read+;QStartNoAckMode+";
      }
      if (packet == "qAttached") return "1";  // the simulator started the run; gdb joined it
      if (packet == "qC") return "QC1";
      if (packet == "qfThreadInfo") return "m1";
      if (packet == "qsThreadInfo") return "l";
      if (starts_with(packet, "qXfer:features:read:")) return features(packet.substr(20));
      if (packet == "qSymbol::") return "OK";  // no symbols wanted
      if (starts_with(packet, "qRcmd,")) return monitor(packet.substr(6));
      return "";
    case 'Q':
      if (packet == "QStartNoAckMode") {
        ack_mode_ = false;
        return "OK";
      }
      return "";
    case 'v':
      if (packet == "vCont?") return "vCont;c;C;s;S";
      if (starts_with(packet, "vCont;")) {
        // One thread: the first action is the one that applies to it.
        std::string_view action = split(std::string_view(packet).substr(6), ';')[0];
        action = action.substr(0, action.find(':'));
        if (action == "c" || (action.size() == 3 && action[0] == 'C')) return resume('c', "");
        if (action == "s" || (action.size() == 3 && action[0] == 'S')) return resume('s', "");
        return kBadRequest;
      }
      if (starts_with(packet, "vKill")) {
        end_ = SessionEnd::Killed;
        return "OK";
      }
      return "";
  }
  return "";
}

std::string Session::read_register(unsigned n) const {
  CortexM3& cpu = board_.cpu();
  // The engine sets its Thumb flag only once it runs; a Cortex-M3 is always
  // in Thumb state (leaving it faults), so gdb sees the T bit set.
  if (n > kXpsr) return hex_word(cpu.sysreg(kSystemRegisters[n - kXpsr - 1]));
  return hex_word(n == kXpsr ? cpu.xpsr() | kThumbBit : cpu.reg(n));
}

std::string Session::read_registers() const {
  std::string s;
  for (unsigned n = 0; n < kRegisterCount; ++n) s += read_register(n);
  return s;
}

bool Session::write_register(unsigned n, std::uint32_t value) {
  CortexM3& cpu = board_.cpu();
  if (n > kXpsr)
    cpu.set_sysreg(kSystemRegisters[n - kXpsr - 1], value);
  else if (n == kXpsr)
    cpu.set_xpsr(value);
  else if (n == 15)
    cpu.set_reg(15, value & ~1u);  // the core runs Thumb code only: bit 0 is not part of the address
  else
    cpu.set_reg(n, value);
  return true;
}

std::string Session::read_memory(const std::string& args) {
  auto parts = split(args, ',');
  if (parts.size() != 2) return kBadRequest;
  auto address = parse_number(parts[0]);
  auto length = parse_number(parts[1]);
  if (!address || !length || *address > 0xFFFFFFFF) return kBadRequest;
  // Nothing to read: an empty answer (no bytes), without asking the core.
  if (*length == 0) return "";
  std::size_t n = std::size_t(std::min<std::uint64_t>(*length, kMaxTransfer));
  n = std::size_t(std::min<std::uint64_t>(n, 0x100000000ull - *address));
  std::vector<std::uint8_t> bytes(n);
  CortexM3& cpu = board_.cpu();
  try {
    cpu.debug_read_memory(std::uint32_t(*address), bytes.data(), n);
  } catch (const std::out_of_range&) {
    // Part of the range is not mapped: answer with what can be read, up to
    // the first gap, as the protocol allows.
    std::size_t ok = 0;
    for (; ok < n; ++ok) {
      try {
        cpu.debug_read_memory(std::uint32_t(*address + ok), &bytes[ok], 1);
      } catch (const std::out_of_range&) {
        break;
      }
    }
    if (ok == 0) return kBadAddress;
    n = ok;
  }
  return hex_bytes(bytes.data(), n);
}

std::string Session::write_memory(const std::string& args) {
  std::size_t colon = args.find(':');
  if (colon == std::string::npos) return kBadRequest;
  auto parts = split(std::string_view(args).substr(0, colon), ',');
  if (parts.size() != 2) return kBadRequest;
  auto address = parse_number(parts[0]);
  auto length = parse_number(parts[1]);
  auto bytes = parse_hex_bytes(std::string_view(args).substr(colon + 1));
  if (!address || !length || !bytes || bytes->size() != *length || *address + *length > 0x100000000ull)
    return kBadRequest;
  if (bytes->empty()) return "OK";
  try {
    board_.cpu().write_memory(std::uint32_t(*address), bytes->data(), bytes->size());
  } catch (const std::out_of_range&) {
    return kBadAddress;
  }
  return "OK";
}

std::string Session::breakpoint(const std::string& packet) {
  // Z0 (software) and Z1 (hardware) breakpoints are the same thing here: a
  // watch on the instruction's address. Z2, Z3 and Z4 are write, read and
  // access watchpoints on a data range.
  auto parts = split(std::string_view(packet).substr(1), ',');
  if (parts.size() < 3 || parts[0].size() != 1 || parts[0][0] < '0' || parts[0][0] > '4') return "";
  auto address = parse_number(parts[1]);
  if (!address || *address > 0xFFFFFFFF) return kBadRequest;
  if (parts[0][0] >= '2') {
    auto length = parse_number(parts[2]);
    if (!length || *length == 0 || *length > 0x10000 || *address + *length > 0x100000000ull) return kBadRequest;
    static constexpr WatchAccess kAccess[] = {WatchAccess::Write, WatchAccess::Read, WatchAccess::Either};
    DataWatch w{std::uint32_t(*address), std::uint32_t(*length), kAccess[parts[0][0] - '2']};
    if (packet[0] == 'Z') {
      if (data_watches_.insert(w).second) board_.cpu().watch_data(w.address, w.size, w.access);
    } else if (data_watches_.erase(w)) {
      board_.cpu().unwatch_data(w.address, w.size, w.access);
    }
    return "OK";
  }
  std::uint32_t a = std::uint32_t(*address) & ~1u;
  CortexM3& cpu = board_.cpu();
  if (packet[0] == 'Z') {
    // An address the board already watches (where main returns) stays the
    // board's: gdb's breakpoint there must not remove it later.
    if (!cpu.watching(a)) {
      cpu.watch(a);
      breakpoints_.insert(a);
    }
  } else if (breakpoints_.erase(a)) {
    cpu.unwatch(a);
  }
  return "OK";
}

std::string Session::features(const std::string& args) const {
  // "target.xml:offset,length"
  std::size_t colon = args.find(':');
  if (colon == std::string::npos) return kBadRequest;
  if (args.substr(0, colon) != "target.xml") return "E00";
  auto parts = split(std::string_view(args).substr(colon + 1), ',');
  if (parts.size() != 2) return kBadRequest;
  auto offset = parse_number(parts[0]);
  auto length = parse_number(parts[1]);
  if (!offset || !length) return kBadRequest;
  if (*offset >= kTargetXml.size()) return "l";
  std::string_view part = kTargetXml.substr(std::size_t(*offset), std::size_t(std::min<std::uint64_t>(*length, kMaxTransfer)));
  bool last = *offset + part.size() >= kTargetXml.size();
  std::string reply(1, last ? 'l' : 'm');
  reply.append(part);
  return reply;
}

std::string Session::resume(char action, const std::string& address) {
  if (!address.empty()) {
    auto a = parse_number(address);
    if (!a || *a > 0xFFFFFFFF) return kBadRequest;
    write_register(15, std::uint32_t(*a));
  }
  return action == 's' ? step() : run_on();
}

std::string Session::run_on() {
  for (;;) {
    Cycles now = board_.clock().now();
    if (now >= time_limit_) {
      run_end_ = RunEnd::TimeLimit;
      return exited();
    }
    RunEnd why = board_.run_until(std::min(time_limit_, now + kSlice));
    if (why != RunEnd::TimeLimit) return stop_reply(why);
    if (board_.clock().now() >= time_limit_) return stop_reply(why);
    if (interrupted_ && interrupted_()) return last_stop_ = "S02";  // SIGINT
  }
}

std::string Session::step() {
  CortexM3& cpu = board_.cpu();
  if (board_.main_result()) return stop_reply(RunEnd::MainReturned);
  std::optional<StopReason> why = cpu.step(time_limit_);
  if (why == StopReason::DataWatch) return stop_reply(RunEnd::DataWatch);
  if (!why || *why == StopReason::Watchpoint) {
    // Arriving where main returns ends the run: let the board see it (it
    // stops there at once, before anything runs).
    if (main_exit_ && cpu.reg(15) == main_exit_) return stop_reply(board_.run_until(board_.clock().now() + 1));
    return last_stop_ = "S05";
  }
  switch (*why) {
    case StopReason::TimeLimit:
      return stop_reply(RunEnd::TimeLimit);
    case StopReason::Fault:
      return stop_reply(RunEnd::Fault);
    case StopReason::Idle:
      return stop_reply(RunEnd::Idle);
    case StopReason::Breakpoint:
      return stop_reply(RunEnd::Breakpoint);
    case StopReason::Reset:
      // SYSRESETREQ resets the microcontroller, not the devices on the board
      // (as the board's own run loop does it).
      board_.soc().reset(board_.clock().now());
      cpu.reset();
      return last_stop_ = "S05";
    case StopReason::Watchpoint:
    case StopReason::DataWatch:
      break;
  }
  return last_stop_ = "S05";
}

std::string Session::stop_reply(RunEnd why) {
  run_end_ = why;
  switch (why) {
    case RunEnd::Fault:
      if (note_) note_(board_.fault_report());
      return last_stop_ = "S0B";  // SIGSEGV
    case RunEnd::Breakpoint:
      if (note_) note_(board_.fault_report());
      return last_stop_ = "S05";
    case RunEnd::Watchpoint:
      return last_stop_ = "S05";
    case RunEnd::DataWatch:
      return last_stop_ = watch_stop();
    case RunEnd::Idle:
      if (note_) note_(board_.fault_report());
      return exited();
    case RunEnd::TimeLimit:
    case RunEnd::MainReturned:
      return exited();
  }
  return exited();
}

std::string Session::exited() {
  end_ = SessionEnd::RunEnded;
  // gdb shows main's result as the exit code; the time limit is a normal end.
  unsigned code = run_end_ == RunEnd::MainReturned && board_.main_result() ? unsigned(*board_.main_result()) & 0xFF : 0;
  char buf[4];
  std::snprintf(buf, sizeof buf, "W%02x", code);
  return last_stop_ = buf;
}

// "T05watch:addr;" (or rwatch, awatch): which of gdb's watchpoints the access
// touched, for gdb to name it.
std::string Session::watch_stop() const {
  const DataWatchHit& hit = board_.cpu().data_watch_hit();
  std::string kind = "awatch";
  for (const DataWatch& w : data_watches_) {
    if (hit.address < w.address || hit.address - w.address >= w.size) continue;
    if (w.access == WatchAccess::Write) kind = "watch";
    if (w.access == WatchAccess::Read) kind = "rwatch";
    if (w.access == WatchAccess::Either || w.access == (hit.write ? WatchAccess::Write : WatchAccess::Read)) break;
  }
  char address[16];
  std::snprintf(address, sizeof address, "%x", hit.address);
  return "T05" + kind + ":" + address + ";";
}

namespace {

// Monitor commands that act on the board around the firmware, in the
// scenario files' words; each takes effect at the present board time (the
// board moves on when gdb continues). Nothing for a command that is not one
// of them.
constexpr const char* kBoardInputHelp =
    "monitor tilt R P Y [OVER]        turn the board to roll, pitch, yaw degrees, in OVER (e.g. 1s) or at 90 deg/s\n"
    "monitor tap [x|y|z] [up|down]    a knock along a board axis (default z up)\n"
    "monitor fault KIND [KEY=VALUE]   a fault of the scenario files: flash_dead, sda_stuck_low [at=TIME]\n"
    "monitor serial TEXT              TEXT (with \\r \\n \\t \\\\ \\xHH) arrives on PA10\n";

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t end = text.find(' ', i);
    if (end == std::string::npos) end = text.size();
    if (end > i) out.push_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

double angle(const std::string& word) {
  std::size_t used = 0;
  double v = 0;
  try {
    v = std::stod(word, &used);
  } catch (const std::logic_error&) {
  }
  if (used == 0 || used != word.size()) throw std::invalid_argument("'" + word + "' is not an angle in degrees");
  return v;
}

std::vector<std::uint8_t> unescape(const std::string& text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out.push_back(static_cast<std::uint8_t>(text[i]));
      continue;
    }
    char c = text[++i];
    if (c == 'r') out.push_back('\r');
    else if (c == 'n') out.push_back('\n');
    else if (c == 't') out.push_back('\t');
    else if (c == '\\') out.push_back('\\');
    else if (c == 'x' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
             std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      throw std::invalid_argument(std::string("unknown escape \\") + c + " (\\r \\n \\t \\\\ \\xHH)");
    }
  }
  return out;
}

std::optional<std::string> board_input_command(Board& board, const std::string& command) {
  std::vector<std::string> w = words(command);
  if (w.empty()) return std::nullopt;
  const std::string& verb = w[0];
  if (verb != "tilt" && verb != "tap" && verb != "fault" && verb != "serial") return std::nullopt;
  try {
    if (verb == "tilt") {
      if (w.size() != 4 && w.size() != 5) throw std::invalid_argument("usage: monitor tilt ROLL PITCH YAW [OVER]");
      std::optional<Cycles> over;
      if (w.size() == 5) {
        std::string why;
        over = parse_duration(w[4], &why);
        if (!over) throw std::invalid_argument("'" + w[4] + "' is not a duration: " + why + " (500ms, 1s)");
      }
      Cycles from = input_time(std::max(board.clock().now(), board.world().motion_end()));
      Cycles to = turn_board(board, angle(w[1]), angle(w[2]), angle(w[3]), over);
      return "the board turns to roll " + w[1] + " pitch " + w[2] + " yaw " + w[3] + " from " + format_time(from) +
             " to " + format_time(to) + "\n";
    }
    if (verb == "tap") {
      if (w.size() > 3) throw std::invalid_argument("usage: monitor tap [x|y|z] [up|down]");
      std::string axis = w.size() > 1 ? w[1] : "z", direction = w.size() > 2 ? w[2] : "up";
      tap_board(board, axis, direction);
      return "a tap along " + axis + " " + direction + " at " + format_time(input_time(board.clock().now())) + "\n";
    }
    if (verb == "fault") {
      if (w.size() < 2) throw std::invalid_argument("usage: monitor fault KIND [KEY=VALUE ...]");
      std::vector<std::pair<std::string, std::string>> fields;
      for (std::size_t i = 2; i < w.size(); ++i) {
        std::size_t eq = w[i].find('=');
        if (eq == std::string::npos || eq == 0) throw std::invalid_argument("'" + w[i] + "' is not KEY=VALUE");
        fields.emplace_back(w[i].substr(0, eq), w[i].substr(eq + 1));
      }
      add_board_fault(board, w[1], fields);
      const Fault& f = board.scenario().faults.back();
      return w[1] + " from " + format_time(f.at) + "\n";
    }
    std::size_t text = command.find("serial") + 6;
    while (text < command.size() && command[text] == ' ') ++text;
    std::vector<std::uint8_t> bytes = unescape(command.substr(text));
    send_to_board(board, bytes);
    return std::to_string(bytes.size()) + " bytes start to arrive on PA10 at " +
           format_time(input_time(board.clock().now())) + "\n";
  } catch (const std::exception& e) {
    return "monitor " + verb + ": " + e.what() + "\n";
  }
}

}  // namespace

std::string Session::monitor(const std::string& hex_command) {
  auto bytes = parse_hex_bytes(hex_command);
  if (!bytes) return kBadRequest;
  std::string command(bytes->begin(), bytes->end());
  std::string out;
  if (command == "reset" || command == "reset halt") {
    // A system reset of the microcontroller (as SYSRESETREQ); the board's
    // other devices keep their state. The core halts at the reset vector.
    board_.soc().reset(board_.clock().now());
    board_.cpu().reset();
    last_stop_ = "S05";
    out = "core reset: halted at " + hex(board_.cpu().reg(15)) + "\n";
  } else if (command == "time") {
    Cycles now = board_.clock().now();
    char text[96];
    std::snprintf(text, sizeof text, "board time %.6f s (%llu cycles at 72 MHz)\n", seconds_from_cycles(now),
                  static_cast<unsigned long long>(now));
    out = text;
  } else if (command == "help" || command.empty()) {
    out = std::string("monitor reset   reset the microcontroller and halt at the reset vector\n"
                      "monitor time    the board time\n") +
          kBoardInputHelp;
  } else if (std::optional<std::string> said = board_input_command(board_, command)) {
    out = *said;
  } else {
    out = "unknown monitor command \"" + command + "\" (try: monitor help)\n";
  }
  return hex_bytes(reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
}

void Session::release() {
  for (std::uint32_t a : breakpoints_) board_.cpu().unwatch(a);
  breakpoints_.clear();
  for (const DataWatch& w : data_watches_) board_.cpu().unwatch_data(w.address, w.size, w.access);
  data_watches_.clear();
  if (run_end_ == RunEnd::Watchpoint || run_end_ == RunEnd::DataWatch) run_end_ = RunEnd::TimeLimit;
}

SessionEnd serve(Session& session, Connection& connection) {
  std::string pending;
  session.set_interrupt_check([&] {
    std::string bytes = connection.poll();
    bool interrupt = false;
    for (char c : bytes) {
      if (c == '\x03')
        interrupt = true;
      else
        pending += c;  // kept for after the stop
    }
    return interrupt;
  });
  SessionEnd how = SessionEnd::Running;
  while (how == SessionEnd::Running) {
    std::string bytes;
    if (!pending.empty()) {
      bytes.swap(pending);
    } else {
      bytes = connection.receive();
      if (bytes.empty()) {
        how = SessionEnd::Disconnected;
        break;
      }
    }
    std::string out = session.feed(bytes);
    if (!out.empty()) connection.send(out);
    how = session.end();
  }
  session.set_interrupt_check({});
  session.release();
  return how;
}

// --- TCP on the loopback interface ---------------------------------------

namespace {

class TcpConnection : public Connection {
 public:
  // `first` holds what the listener read to judge the peer.
  TcpConnection(int fd, std::string first) : fd_(fd), first_(std::move(first)) {}
  ~TcpConnection() override { ::close(fd_); }

  std::string receive() override {
    if (!first_.empty()) return std::exchange(first_, {});
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) return std::string(buf, std::size_t(n));
      if (n < 0 && errno == EINTR) continue;
      return "";
    }
  }

  std::string poll() override {
    if (!first_.empty()) return std::exchange(first_, {});
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) return "";
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, std::size_t(n)) : "";
  }

  void send(const std::string& bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // gdb went away: the next receive sees it
      done += std::size_t(n);
    }
  }

 private:
  int fd_;
  std::string first_;
};

// Reads from a new connection until its first bytes say whether it is an
// HTTP request. A peer that closes before that is let through: the session
// sees the connection close.
host::FirstBytes judge_peer(int fd, std::string& first) {
  for (;;) {
    host::FirstBytes judged = host::judge_first_bytes(first);
    if (judged != host::FirstBytes::Undecided) return judged;
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return host::FirstBytes::Other;
    first.append(buf, std::size_t(n));
  }
}

}  // namespace

TcpListener::TcpListener(std::uint16_t port, std::function<void(const std::string&)> note) : note_(std::move(note)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("cannot create a socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd_, 1) < 0) {
    std::string why = std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

TcpListener::~TcpListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<Connection> TcpListener::accept() {
  for (;;) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // packets are small and interactive
      std::string first;
      if (judge_peer(fd, first) == host::FirstBytes::Other)
        return std::make_unique<TcpConnection>(fd, std::move(first));
      ::close(fd);
      if (note_)
        note_("refused a connection on 127.0.0.1:" + std::to_string(port_) +
              ": it began with an HTTP request, which gdb never sends (a web page can make the browser send one); "
              "still waiting for gdb");
      continue;
    }
    if (errno != EINTR) throw std::runtime_error(std::string("waiting for gdb: ") + std::strerror(errno));
  }
}

}  // namespace kestrel::sim::gdb
