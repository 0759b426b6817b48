// Value change dumps (IEEE 1364 VCD) of the board's wires, for PulseView and
// sigrok, and the LED timeline printed at the end of a run.
//
// Time. Board time counts 72 MHz core cycles, 125/9 ns each, which no VCD
// timescale expresses exactly. The dump uses `$timescale 1ns` and writes each
// change at the cycle's time rounded to the nearest nanosecond
// (ns = (cycles * 125 + 4) / 9): the error is below 0.5 ns, distinct cycles
// stay distinct (13.9 ns apart) and order is kept. A coarser unit keeps the
// sample counts that sigrok derives from the timescale reasonable; pass
// `-I vcd:downsample=N` to sigrok-cli for long runs.
//
// Order. Changes may be handed in out of time order within a window: a serial
// character is only known when its stop bit has ended, so its edges lie in
// the past. The writer keeps changes younger than the window in memory and
// streams the older ones to the file, in time order, so memory stays bounded
// however long the run. A change older than what was already written is
// written at the last written time and counted (late_changes()).
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <queue>
#include <string>
#include <vector>

#include "sim/base/clock.h"
#include "sim/board/board.h"

namespace kestrel::sim {

// The dump's time for a board time: nanoseconds, rounded to the nearest.
std::uint64_t vcd_ns_from_cycles(Cycles cycles);

class VcdWriter {
 public:
  // 2 frames at 1200 baud: the slowest console a trace is expected to show.
  static constexpr Cycles kDefaultWindow = 2 * 10 * (kCoreHz / 1200);

  // Writes to `out` (not owned; it must outlive the writer). `scope` names
  // the module the wires are declared in; the initial values stand at board
  // time `start`.
  explicit VcdWriter(std::ostream& out, std::string scope = "board", Cycles start = 0,
                     Cycles window = kDefaultWindow);

  // Declares a 1-bit wire with its value at the start ('0', '1', 'x' or
  // 'z'); only before the first change. Returns the wire's index. Throws for
  // an empty name, one with blanks, a name used twice or a bad value.
  unsigned add_wire(const std::string& name, char initial = 'x');

  // `wire` takes `value` at board time `at`. Only changes reach the file.
  void change(unsigned wire, char value, Cycles at);
  void change(unsigned wire, bool level, Cycles at) { change(wire, level ? '1' : '0', at); }

  // Writes every change up to `end`, drops later ones (they lie beyond the
  // run), and ends the dump with the timestamp of `end` so viewers show the
  // whole run. Nothing may follow.
  void finish(Cycles end);

  std::uint64_t late_changes() const { return late_; }
  Cycles newest() const { return newest_; }
  bool finished() const { return finished_; }
  std::uint64_t changes_written() const { return written_; }

 private:
  struct Pending {
    Cycles at;
    std::uint64_t seq;  // keeps the order of changes handed in for the same time
    unsigned wire;
    char value;
    bool operator>(const Pending& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };

  void begin();
  void flush_until(Cycles until);
  void emit(const Pending& p);
  static std::string identifier(unsigned index);

  std::ostream& out_;
  std::string scope_;
  Cycles start_;
  Cycles window_;
  std::vector<std::string> names_;
  std::vector<std::string> ids_;
  std::vector<char> value_;  // values as written so far
  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> pending_;
  std::uint64_t seq_ = 0;
  bool begun_ = false;
  bool finished_ = false;
  Cycles newest_ = 0;         // latest change handed in
  Cycles written_at_ = 0;     // time of the last timestamp written
  std::uint64_t written_ns_ = 0;
  std::uint64_t late_ = 0;
  std::uint64_t written_ = 0;
};

// The board's wires as a VCD: SCL, SDA, LED_RED, LED_GREEN, LED_BLUE,
// FLASH_CS, LCD_RST, LCD_BL (levels on the wire) and USART1_TX (idle high,
// each character rebuilt as a frame: start bit, 8 data bits LSB first, stop
// bit, at its baud rate).
class BoardTrace {
 public:
  // A trace fed by hand (for tests or other sources); the wires start at
  // the given levels (in BoardSignal order), USART1_TX idle high.
  BoardTrace(std::ostream& out, const std::array<bool, kBoardSignals>& initial, Cycles start = 0,
             Cycles window = VcdWriter::kDefaultWindow);
  // A trace of `board` from its present time: installs the board's observers
  // (replacing any others). The board must outlive the trace. Destroying an
  // unfinished trace finishes it at the board's present time.
  BoardTrace(std::ostream& out, Board& board);
  ~BoardTrace();
  BoardTrace(const BoardTrace&) = delete;
  BoardTrace& operator=(const BoardTrace&) = delete;

  void level(BoardSignal signal, bool level, Cycles at);
  // A character whose stop bit ended at `end`. The frame is laid out as 8N1,
  // the console's format: a frame with parity or longer stop bits is drawn
  // with its start that many bit times late. Baud 0 draws nothing.
  void serial(std::uint8_t byte, std::uint32_t baud, Cycles end);
  // Ends the dump at `end` (the board's present time for a board trace) and
  // detaches from the board.
  void finish(Cycles end);
  void finish();

  const VcdWriter& writer() const { return vcd_; }

  static const char* wire_name(BoardSignal signal);

 private:
  void declare(const std::array<bool, kBoardSignals>& initial);

  VcdWriter vcd_;
  Board* board_ = nullptr;
  unsigned usart_tx_ = 0;
  bool finished_ = false;
};

// One LED's story for the end-of-run report, in words: "red: dark
// throughout", "red: lit from 0.021485 s to 0.021487 s", "green: lit 3 times,
// from 0.100000 s to 0.200000 s, ..., from 2.000000 s until the end". A lit
// period shorter than the microsecond the times show gives its length
// ("for 14 ns at 0.021487 s"). At most `max_entries` periods are listed: the
// first ones, then how many were left out, then the last.
std::string led_timeline_text(const Led& led, std::size_t max_entries = 12);

}  // namespace kestrel::sim
