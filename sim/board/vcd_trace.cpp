/*
 * Turns level changes and serial characters into value change dump text in time order, and an
 * LED's recorded changes into a phrase. Each change, fed by hand or by the board's observers,
 * enters a time-sorted queue through VcdWriter::change(); once it lies a full window behind the
 * newest change, emit() writes it if the wire's value really differs. Wires must be declared
 * before the first change, because that change writes the header. Finishing flushes the queue up
 * to the end time and refuses later changes; a board trace detaches its observers first.
 */
#include "sim/board/vcd_trace.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <stdexcept>

#include "sim/base/duration.h"

namespace kestrel::sim {

namespace {
// Printable VCD identifier characters: '!' .. '~'.
constexpr unsigned kIdFirst = 33, kIdCount = 94;
}  // namespace

// Adding 4 before dividing by 9 rounds to the nearest: 1 cycle gives 129 / 9 = 14 ns, 2 cycles
// give 254 / 9 = 28 ns. The check keeps cycles * 125 + 4 within 64 bits, where a wrap would send
// the dump's time backwards.
std::uint64_t vcd_ns_from_cycles(Cycles cycles) {
  // 1 cycle = 1000/72 ns = 125/9 ns.
  if (cycles > (std::numeric_limits<std::uint64_t>::max() - 4) / 125)
    throw std::overflow_error("board time " + std::to_string(cycles) + " cycles is beyond the dump's time range");
  return (cycles * 125 + 4) / 9;
}

VcdWriter::VcdWriter(std::ostream& out, std::string scope, Cycles start, Cycles window)
    : out_(out), scope_(std::move(scope)), start_(start), window_(window), newest_(start) {}

// Writes the index in base 94, lowest digit first, so that each wire gets its own short code: 0
// gives "!", 93 gives "~", and 94 gives "!" followed by a double quote.
std::string VcdWriter::identifier(unsigned index) {
  std::string id;
  do {
    id += static_cast<char>(kIdFirst + index % kIdCount);
    index /= kIdCount;
  } while (index);
  return id;
}

// Every check comes before the first push_back, so a refused wire leaves the writer as it was. The
// names, codes and values are parallel vectors, and the returned index selects the same wire in
// each.
unsigned VcdWriter::add_wire(const std::string& name, char initial) {
  if (begun_) throw std::logic_error("VCD wire '" + name + "' declared after the first value change");
  if (name.empty() || name.find_first_of(" \t\r\n") != std::string::npos)
    throw std::invalid_argument("VCD wire name '" + name + "' is empty or holds blanks");
  if (std::find(names_.begin(), names_.end(), name) != names_.end())
    throw std::invalid_argument("VCD wire '" + name + "' declared twice");
  if (initial != '0' && initial != '1' && initial != 'x' && initial != 'z')
    throw std::invalid_argument(std::string("VCD wire '") + name + "': initial value '" + initial +
                                "' is not one of 0, 1, x, z");
  names_.push_back(name);
  ids_.push_back(identifier(static_cast<unsigned>(names_.size() - 1)));
  value_.push_back(initial);
  return static_cast<unsigned>(names_.size() - 1);
}

// Runs once, from the first change() or from finish() if there was none, so that even a dump
// without changes has a header and initial values.
void VcdWriter::begin() {
  begun_ = true;
  // No $date: the same run gives the same file, byte for byte.
  out_ << "$version kestrel-sim $end\n"
       << "$comment board time in 72 MHz core cycles, each written as 125/9 ns rounded to the nearest ns $end\n"
       << "$timescale 1ns $end\n"
       << "$scope module " << scope_ << " $end\n";
  for (std::size_t i = 0; i < names_.size(); ++i) out_ << "$var wire 1 " << ids_[i] << ' ' << names_[i] << " $end\n";
  out_ << "$upscope $end\n$enddefinitions $end\n";
  written_at_ = start_;
  written_ns_ = vcd_ns_from_cycles(start_);
  out_ << '#' << written_ns_ << "\n$dumpvars\n";
  for (std::size_t i = 0; i < names_.size(); ++i) out_ << value_[i] << ids_[i] << '\n';
  out_ << "$end\n";
}

void VcdWriter::change(unsigned wire, char value, Cycles at) {
  if (finished_) throw std::logic_error("VCD change after the dump was finished");
  if (wire >= names_.size()) throw std::out_of_range("VCD wire " + std::to_string(wire) + " was never declared");
  if (value != '0' && value != '1' && value != 'x' && value != 'z')
    throw std::invalid_argument(std::string("VCD wire '") + names_[wire] + "': value '" + value +
                                "' is not one of 0, 1, x, z");
  if (!begun_) begin();
  // Wires changing in the same cycle compare equal in time; the rising sequence number then writes
  // them in the order they were handed in.
  pending_.push({at, seq_++, wire, value});
  newest_ = std::max(newest_, at);
  // The test also keeps the unsigned subtraction from wrapping early in a run. With the default
  // window of 1,200,000 cycles, a change at 1,500,000 releases everything up to and including
  // 300,000.
  if (newest_ > window_) flush_until(newest_ - window_);
}

void VcdWriter::flush_until(Cycles until) {
  while (!pending_.empty() && pending_.top().at <= until) {
    emit(pending_.top());
    pending_.pop();
  }
}

void VcdWriter::emit(const Pending& p) {
  // Compared with the value last written, not last handed in, since changes may arrive out of
  // order. A repeated value leaves no timestamp and is not counted as late.
  if (value_[p.wire] == p.value) return;
  value_[p.wire] = p.value;
  Cycles at = p.at;
  if (at < written_at_) {
    // Arrived after later changes were written: keep the file ordered.
    ++late_;
    // Moving the time up also makes the next test fail, so the change goes under the timestamp
    // already in the file.
    at = written_at_;
  }
  if (at > written_at_) {
    std::uint64_t ns = vcd_ns_from_cycles(at);
    written_at_ = at;
    if (ns != written_ns_) {
      written_ns_ = ns;
      out_ << '#' << ns << '\n';
    }
  }
  out_ << p.value << ids_[p.wire] << '\n';
  ++written_;
}

void VcdWriter::finish(Cycles end) {
  if (finished_) return;
  if (!begun_) begin();
  flush_until(end);
  while (!pending_.empty()) pending_.pop();  // beyond the run's end
  finished_ = true;
  // Skipped when the last written change stands exactly at the end, whose timestamp is then
  // already there.
  if (end > written_at_) {
    std::uint64_t ns = vcd_ns_from_cycles(end);
    if (ns != written_ns_) out_ << '#' << ns << '\n';
    written_at_ = end;
    written_ns_ = ns;
  }
  out_.flush();
}

// ---------------------------------------------------------------------------

const char* BoardTrace::wire_name(BoardSignal signal) {
  switch (signal) {
    case BoardSignal::Scl: return "SCL";
    case BoardSignal::Sda: return "SDA";
    case BoardSignal::LedRed: return "LED_RED";
    case BoardSignal::LedGreen: return "LED_GREEN";
    case BoardSignal::LedBlue: return "LED_BLUE";
    case BoardSignal::FlashCs: return "FLASH_CS";
    case BoardSignal::LcdReset: return "LCD_RST";
    case BoardSignal::LcdBacklight: return "LCD_BL";
  }
  // Reached only by a number cast to BoardSignal that matches none of its enumerators.
  throw std::invalid_argument("unknown board signal " + std::to_string(static_cast<int>(signal)));
}

void BoardTrace::declare(const std::array<bool, kBoardSignals>& initial) {
  // Wire i is BoardSignal i; USART1_TX comes last.
  for (std::size_t i = 0; i < kBoardSignals; ++i)
    vcd_.add_wire(wire_name(static_cast<BoardSignal>(i)), initial[i] ? '1' : '0');
  // A UART line idles high (the transmitter's marking state).
  usart_tx_ = vcd_.add_wire("USART1_TX", '1');
}

BoardTrace::BoardTrace(std::ostream& out, const std::array<bool, kBoardSignals>& initial, Cycles start,
                       Cycles window)
    : vcd_(out, "board", start, window) {
  declare(initial);
}

BoardTrace::BoardTrace(std::ostream& out, Board& board)
    : vcd_(out, "board", board.clock().now()), board_(&board) {
  std::array<bool, kBoardSignals> initial{};
  for (std::size_t i = 0; i < kBoardSignals; ++i) initial[i] = board.signal_level(static_cast<BoardSignal>(i));
  // Must come before the observers are installed: observe_levels() calls back at once, and that
  // first change closes the list of wires.
  declare(initial);
  // The observer first repeats the present levels; they equal the initial
  // values, so nothing is written for them.
  board.observe_levels([this](BoardSignal s, bool l, Cycles at) { level(s, l, at); });
  board.observe_serial([this](std::uint8_t byte, std::uint32_t baud, Cycles end) { serial(byte, baud, end); });
}

BoardTrace::~BoardTrace() {
  try {
    // A trace fed by hand has no clock to ask, so it ends at its newest change.
    finish(board_ ? board_->clock().now() : vcd_.newest());
  } catch (...) {
    // A destructor must not throw; the stream's own state tells of a failed write.
  }
}

void BoardTrace::level(BoardSignal signal, bool level, Cycles at) {
  vcd_.change(static_cast<unsigned>(signal), level, at);
}

// Rebuilds the frame backwards from its end. At 115200 baud a bit is 625 cycles and the frame
// 6250, so a character ending at 10000 starts at 3750 and its stop bit at 9375. At 230400 baud a
// bit is 312.5 cycles, and the boundaries fall at 313, 625 and so on.
void BoardTrace::serial(std::uint8_t byte, std::uint32_t baud, Cycles end) {
  if (baud == 0) return;
  // Bit boundaries rounded to whole cycles from the frame's start, so that
  // rounding does not add up over the frame.
  auto offset = [baud](unsigned bits) { return (std::uint64_t{bits} * kCoreHz + baud / 2) / baud; };
  Cycles length = offset(10);
  // A frame longer than the board time so far is drawn from time 0, as the subtraction would wrap.
  Cycles start = end >= length ? end - length : 0;
  vcd_.change(usart_tx_, false, start + offset(0));  // start bit
  // All eight bits are handed in, even equal neighbours; emit() keeps only the real edges.
  for (unsigned i = 0; i < 8; ++i) vcd_.change(usart_tx_, ((byte >> i) & 1u) != 0, start + offset(1 + i));
  vcd_.change(usart_tx_, true, start + offset(9));  // stop bit, then idle
}

void BoardTrace::finish(Cycles end) {
  if (finished_) return;
  // Set before anything that can throw, so the destructor does not try a failed finish again.
  finished_ = true;
  Board* board = board_;
  if (board_) {
    board_->observe_levels(nullptr);
    board_->observe_serial(nullptr);
    board_ = nullptr;
  }
  // Comes before the late count is read, because this last flush can still add to it, for instance
  // with a character that began before the trace did.
  vcd_.finish(end);
  if (board && vcd_.late_changes())
    board->reporter().report("vcd", "late",
                             std::to_string(vcd_.late_changes()) +
                                 " changes reached the trace after later ones were written (a serial character "
                                 "slower than the trace's window): they stand at the last written time");
}

void BoardTrace::finish() {
  if (!board_) throw std::logic_error("BoardTrace::finish() without a board: give the end time");
  finish(board_->clock().now());
}

// ---------------------------------------------------------------------------

std::string led_timeline_text(const Led& led, std::size_t max_entries) {
  const auto& changes = led.timeline();
  std::string s = led.colour() + ": ";
  if (changes.empty()) return s + (led.lit() ? "lit" : "dark") + " throughout";
  // The periods the LED was lit: from a change to lit until the next change
  // to dark (the LED starts dark at reset), the last one maybe until the end.
  struct Period {
    Cycles from;
    // Unset while the LED is still lit.
    std::optional<Cycles> to;
  };
  std::vector<Period> lit;
  // Only a change to lit with no period open starts one, and only a change to dark with one open
  // ends it, so repeated states do not split or stretch a period.
  for (const auto& c : changes) {
    if (c.lit && (lit.empty() || lit.back().to))
      lit.push_back({c.when, std::nullopt});
    else if (!c.lit && !lit.empty() && !lit.back().to)
      lit.back().to = c.when;
  }
  if (lit.empty()) return s + "dark throughout";
  auto text = [](const Period& p) {
    if (!p.to) return "from " + format_time(p.from) + " until the end";
    // Both ends in one microsecond would print the same: give the length.
    if (format_time(p.from) == format_time(*p.to))
      return "for " + std::to_string((*p.to - p.from) * 125 / 9) + " ns at " + format_time(p.from);
    return "from " + format_time(p.from) + " to " + format_time(*p.to);
  };
  // At least two, as the shortened list shows both the first and the last period.
  max_entries = std::max<std::size_t>(max_entries, 2);
  s += lit.size() == 1 ? "lit " : "lit " + std::to_string(lit.size()) + " times, ";
  // One place is kept for the last period. With 20 periods and a limit of 12, the first 11 are
  // listed, 8 are counted as left out, and the last follows.
  std::size_t head = lit.size() <= max_entries ? lit.size() : max_entries - 1;
  for (std::size_t i = 0; i < head; ++i) s += (i ? ", " : "") + text(lit[i]);
  if (head < lit.size())
    s += ", ... " + std::to_string(lit.size() - max_entries) + " more ..., " + text(lit.back());
  return s;
}

}  // namespace kestrel::sim
