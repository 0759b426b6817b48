// The gdb stub's surface: sessions of generated Remote Serial Protocol
// traffic (well-formed packets with odd arguments, bad checksums, escapes,
// noise, interrupts, frames past the packet size, byte splits) through the
// same serve() loop that a TCP connection uses, on a fresh board each case.
// Rules: every reply frame carries a right checksum; the input the stub
// holds stays within one packet.
#include <algorithm>
#include <cstdio>
#include <deque>

#include "sim/board/board.h"
#include "sim/debug/gdb_server.h"
#include "tools/fuzz_front.h"

namespace kestrel::fuzz {
namespace {

using namespace kestrel::sim;

std::string hex_number(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string frame(const std::string& payload, bool right_sum) {
  unsigned sum = 0;
  for (char c : payload) sum += std::uint8_t(c);
  if (!right_sum) sum += 1;
  char tail[4];
  std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
  return "$" + payload + tail;
}

// A scripted gdb: receive() hands out the chunks; poll() now and then an
// interrupt while the board runs.
class ScriptedGdb : public gdb::Connection {
 public:
  ScriptedGdb(std::deque<std::string> chunks, std::mt19937_64& rng) : chunks_(std::move(chunks)), rng_(rng) {}
  std::string receive() override {
    if (chunks_.empty()) return "";
    std::string c = std::move(chunks_.front());
    chunks_.pop_front();
    return c;
  }
  std::string poll() override { return chance(rng_, 0.05) ? std::string(1, '\x03') : std::string(); }
  void send(const std::string& bytes) override {
    // Every frame we are sent must add up.
    for (std::size_t at = bytes.find('$'); at != std::string::npos; at = bytes.find('$', at + 1)) {
      std::size_t hash = bytes.find('#', at);
      if (hash == std::string::npos || hash + 2 >= bytes.size()) throw Violation("a reply frame without its checksum");
      unsigned sum = 0;
      for (std::size_t i = at + 1; i < hash; ++i) sum += std::uint8_t(bytes[i]);
      unsigned given = unsigned(std::stoul(bytes.substr(hash + 1, 2), nullptr, 16));
      if (given != (sum & 0xFF)) throw Violation("a reply frame with a wrong checksum: " + bytes.substr(at, 80));
      at = hash;
    }
  }

 private:
  std::deque<std::string> chunks_;
  std::mt19937_64& rng_;
};

class GdbTarget : public Target {
 public:
  explicit GdbTarget(const Setup& setup) : image_(ElfImage::load(setup.elf)) {
    options_.glyph_image = setup.glyph_image;
  }

  void run_case(std::mt19937_64& rng) override {
    Board board(image_, options_);
    // A little way into the run first, sometimes: the firmware's devices set up.
    if (chance(rng, 0.3)) board.run_until(cycles_from_ms(pick(rng, 30)));
    gdb::Session session(board, board.clock().now() + cycles_from_ms(1 + pick(rng, 20)));
    std::string stream;
    std::size_t packets = 1 + pick(rng, 16);
    for (std::size_t i = 0; i < packets; ++i) stream += piece(rng);
    // Cut into chunks as a socket might deliver them.
    std::deque<std::string> chunks;
    for (std::size_t at = 0; at < stream.size();) {
      std::size_t n = chance(rng, 0.5) ? stream.size() - at : 1 + pick(rng, 64);
      chunks.push_back(stream.substr(at, n));
      at += n;
    }
    ScriptedGdb gdb(std::move(chunks), rng);
    gdb::serve(session, gdb);
  }

 private:
  static std::uint64_t address(std::mt19937_64& rng) {
    static const std::uint64_t kAddresses[] = {0,          0x08000000, 0x0807FFFF, 0x08080000, 0x20000000,
                                               0x20004FFC, 0x2000FFFF, 0x40013800, 0x40010800, 0x60000000,
                                               0xE000E010, 0xE000ED00, 0xFFFFFFF0, 0xFFFFFFFF, 0x100000000};
    return chance(rng, 0.8) ? kAddresses[pick(rng, std::size(kAddresses))] : rng();
  }
  static std::uint64_t length(std::mt19937_64& rng) {
    static const std::uint64_t kLengths[] = {0, 1, 2, 3, 4, 7, 16, 0x7F8, 0x800, 0x1000, 0x10000, 0xFFFFFFFF};
    return chance(rng, 0.85) ? kLengths[pick(rng, std::size(kLengths))] : rng();
  }
  static std::string hex_data(std::mt19937_64& rng, std::size_t bytes) {
    static const char* kHex = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < 2 * bytes; ++i) s += kHex[pick(rng, 16)];
    return s;
  }

  // One packet's payload.
  static std::string payload(std::mt19937_64& rng) {
    switch (pick(rng, 22)) {
      case 0: return "?";
      case 1: return "g";
      case 2: return "G" + hex_data(rng, pick(rng, 3) ? 92 : pick(rng, 100));
      case 3: return "p" + hex_number(pick(rng, 30));
      case 4: return "P" + hex_number(pick(rng, 30)) + "=" + hex_data(rng, pick(rng, 6));
      case 5:
      case 6: return "m" + hex_number(address(rng)) + "," + hex_number(length(rng));
      case 7: {
        std::uint64_t n = pick(rng, 4) ? pick(rng, 64) : length(rng);
        std::size_t data = chance(rng, 0.8) ? std::size_t(std::min<std::uint64_t>(n, 1500)) : pick(rng, 64);
        // Mostly into RAM: code in flash changed makes the rest of the case a fault.
        std::uint64_t a = chance(rng, 0.7) ? 0x20000000 + pick(rng, 0x5000) : address(rng);
        return "M" + hex_number(a) + "," + hex_number(n) + ":" + hex_data(rng, data);
      }
      case 8:
      case 9: return std::string(pick(rng, 2) ? "Z" : "z") + char('0' + pick(rng, 6)) + "," + hex_number(address(rng)) + "," +
                     hex_number(length(rng));
      case 10: return pick(rng, 2) ? "c" : "c" + hex_number(address(rng));
      case 11: return pick(rng, 2) ? "s" : "S05;" + hex_number(address(rng));
      case 12: return pick(rng, 2) ? "vCont;c" : "vCont;" + std::string(pick(rng, 2) ? "s" : "C05:1;c");
      case 13: return "qSupported:multiprocess+;swbreak+;hwbreak+;xmlRegisters=arm";
      case 14: return "qXfer:features:read:" + std::string(pick(rng, 4) ? "target.xml" : "other.xml") + ":" +
                      hex_number(pick(rng, 3) ? pick(rng, 0x800) : rng()) + "," + hex_number(length(rng));
      case 15: {
        static const char* kCommands[] = {"reset", "reset halt", "time", "help", "", "bogus", "time time"};
        std::string c = pick(rng, 4) ? kCommands[pick(rng, std::size(kCommands))] : random_bytes(rng, pick(rng, 40));
        std::string hex;
        for (unsigned char b : c) hex += hex_data(rng, 0) + "0123456789abcdef"[b >> 4] + "0123456789abcdef"[b & 15];
        return "qRcmd," + (chance(rng, 0.9) ? hex : hex + "z");
      }
      case 16: return "QStartNoAckMode";
      case 17: return pick(rng, 4) ? "Hg0" : "T1";
      case 18: return pick(rng, 8) ? "qfThreadInfo" : (pick(rng, 2) ? "D" : "k");
      case 19: return "qAttached";
      case 20: return "vKill;1";
      default: return random_bytes(rng, pick(rng, 40));
    }
  }

  // A packet framed (mostly right), or something else on the wire.
  static std::string piece(std::mt19937_64& rng) {
    switch (pick(rng, 20)) {
      case 0: return "+";
      case 1: return "-";
      case 2: return "\x03";
      case 3: return random_bytes(rng, pick(rng, 32));                              // noise
      case 4: return frame(payload(rng), false);                                      // bad checksum
      case 5: return "$" + payload(rng);                                              // never ended
      case 6: return "$" + std::string(0x1000 + pick(rng, 0x2000), 'm') + "#00";      // past the packet size
      case 7: return frame("m2000000}" + std::string(1, char('0' ^ 0x20)) + ",4", true);  // an escape
      case 8: return "$m20000000,4#z9";                                                   // not a checksum
      default: return frame(payload(rng), true) + (chance(rng, 0.7) ? "+" : "");
    }
  }

  ElfImage image_;
  BoardOptions options_;
};

}  // namespace

std::unique_ptr<Target> make_gdb_target(const Setup& setup) { return std::make_unique<GdbTarget>(setup); }

}  // namespace kestrel::fuzz
