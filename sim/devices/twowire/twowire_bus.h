// The board's two-wire sensor bus: SCL on PB6, SDA on PB7, each line an
// open-drain wire with a pull-up resistor.
//
// Electrically each line is the wire-AND of the pull-up (high) with every
// driver on it: the microcontroller's pin and the targets. The bus resolves
// that level whenever the microcontroller changes how it drives a pin, and
// feeds every change of the resolved levels to a target-side protocol decoder
// (an explicit state machine) that presents starts, stops, address bytes,
// data bytes and acknowledges to the attached targets and drives SDA from the
// target side for acknowledges and for the 0-bits of bytes the master reads.
//
// Everything is driven by pin edges carrying board time; nothing depends on
// host time. A transaction log records what crossed the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sim/base/clock.h"
#include "sim/base/device.h"
#include "sim/base/pins.h"
#include "sim/base/report.h"
#include "sim/base/timing_check.h"
#include "sim/devices/twowire/twowire_timing.h"

namespace kestrel::sim {

// A device on the bus as seen by the decoder. All calls carry board time.
class TwoWireTarget {
 public:
  virtual ~TwoWireTarget() = default;

  // 7-bit bus address.
  virtual std::uint8_t address() const = 0;

  // START seen (not a repeated start); sent to every attached target.
  virtual void on_start(Cycles /*now*/) {}
  // Repeated START seen; sent to every attached target.
  virtual void on_restart(Cycles /*now*/) {}
  // STOP seen; sent to every attached target.
  virtual void on_stop(Cycles /*now*/) {}

  // The address byte matched address(): return true to acknowledge.
  // `restart` tells whether it followed a repeated start.
  virtual bool on_address(bool read, bool restart, Cycles now) = 0;
  // A byte written by the master: return true to acknowledge.
  virtual bool on_write(std::uint8_t byte, Cycles now) = 0;
  // The master clocks in a byte: return the byte to send.
  virtual std::uint8_t on_read(Cycles now) = 0;
  // The master's acknowledge (true) or no-acknowledge (false) of a read byte.
  virtual void on_master_ack(bool /*ack*/, Cycles /*now*/) {}
};

// One event in the bus transaction log.
struct BusRecord {
  enum class Kind : std::uint8_t {
    Start,    // START condition
    Restart,  // repeated START
    Address,  // address byte (with R/W in bit 0), ack = some target acknowledged
    Write,    // data byte written by the master, ack = target acknowledged
    Read,     // data byte read by the master, ack = master acknowledged
    Partial,  // START or STOP in the middle of a byte: `byte` holds the bits seen, `bits` how many
    Stop,     // STOP condition
  };
  Cycles time = 0;
  Kind kind = Kind::Start;
  std::uint8_t byte = 0;
  bool ack = false;
  std::uint8_t bits = 0;

  // "S", "Sr", "0xD0+", "0x6B-", "[0x68]-", "?3" (3 bits of a cut-off byte), "P"
  std::string text() const;
};

// Renders records as one line: "S 0xD0+ 0x6B+ 0x80+ P". Read bytes appear in
// brackets followed by the master's acknowledge: "[0x68]-".
std::string render_wire(const std::vector<BusRecord>& records);

// Groups records into the lines of the transaction log: one transaction
// (START .. STOP) per line, prefixed with the board time of its first record:
// "0.021500 s  S 0xD0+ 0x75+ Sr 0xD1+ [0x68]- P". A line is handed on (with
// its newline) when the next START begins, or by finish().
class BusLogLines {
 public:
  explicit BusLogLines(std::function<void(const std::string& line)> emit) : emit_(std::move(emit)) {}
  void add(const BusRecord& r);
  void finish();

 private:
  std::function<void(const std::string&)> emit_;
  std::string line_;
};

// The transaction log streamed to a file while the bus runs: only the line
// being built is held in memory, so nothing is dropped however long the run.
// Output is buffered by the C library; the first failed write is remembered
// and nothing more is written after it.
class BusLogFile {
 public:
  // Throws std::runtime_error naming the file and the reason when it cannot
  // be created.
  explicit BusLogFile(const std::string& path);
  ~BusLogFile();
  BusLogFile(const BusLogFile&) = delete;
  BusLogFile& operator=(const BusLogFile&) = delete;

  void add(const BusRecord& r) { lines_.add(r); }
  // Writes the last line and closes the file. Returns an empty string when
  // every byte reached the file, else the reason (e.g. "No space left on
  // device"). Further calls return the same.
  std::string close();

 private:
  void write(const std::string& text);

  std::FILE* file_ = nullptr;
  BusLogLines lines_{[this](const std::string& line) { write(line); }};
  std::string error_;
};

// A moment in a target's bus traffic: bit `bit` (7 is the first on the wire)
// of data byte `byte` of the `transfer`-th transfer addressed to `address`.
// Transfers are counted from 1 since the bus was made, over those whose
// first address byte names `address`; a repeated start continues the
// transfer. Data bytes are counted from 1 after the first address byte,
// written and read alike and on over repeated starts (whose own address byte
// is not counted): in a register read the register number is byte 1 and the
// bytes read after the repeated start are bytes 2, 3, ...
struct BusPhase {
  std::uint8_t address = 0;
  std::uint64_t transfer = 1;
  unsigned byte = 1;
  unsigned bit = 7;
};

class TwoWireBus : public Timed {
 public:
  // States of the target-side decoder. Between START and STOP the decoder
  // follows every byte on the wire; when no target acknowledged the address
  // (or the target dropped out after a no-acknowledge) the bytes are decoded
  // for the log only and nothing drives SDA from the target side.
  enum class State : std::uint8_t {
    Idle,         // waiting for START
    AddressBits,  // shifting in the address byte
    AddressAck,   // ninth clock of the address byte
    WriteBits,    // shifting in a byte from the master
    WriteAck,     // ninth clock of a written byte
    ReadBits,     // a target shifts a byte out
    ReadAck,      // ninth clock of a read byte: the master acknowledges
  };

  explicit TwoWireBus(Reporter& reporter, std::string name = "I2C");
  TwoWireBus(const TwoWireBus&) = delete;
  TwoWireBus& operator=(const TwoWireBus&) = delete;

  // The two lines, to be attached to GPIOB pins 6 (SCL) and 7 (SDA).
  PinNet& scl() { return scl_net_; }
  PinNet& sda() { return sda_net_; }

  // Targets are not owned and must outlive the bus.
  void attach(TwoWireTarget& target);

  // Faults on the wire: SDA held low (a stuck device or a short).
  // Held low from board time `from` until `until` (exclusive; kNever: for
  // ever). Each edge takes effect at its own time: the decoder sees it then
  // (a release while SCL is high is a STOP), and update() applies it when
  // nothing else touches the bus meanwhile.
  void hold_sda_low_between(Cycles from, Cycles until);
  // Held low for `duration` from the start of the slot of the bit `phase`
  // names: the clock fall before it, where its sender sets it up, so that
  // its receiver reads it as 0. Whether the clock after an acknowledge
  // carries the first bit of a written byte or leads into a repeated start
  // or a stop shows only at the fall after it: a written byte's bit 7 is
  // held from its slot once that fall confirms the byte (nothing reads the
  // line in between but the decoder itself), and then at least until that
  // fall. A phase the traffic never reaches never strikes.
  void hold_sda_low_at(const BusPhase& phase, Cycles duration);
  // Transfers so far addressed to `address` (see BusPhase).
  std::uint64_t transfers(std::uint8_t address) const {
    auto it = transfers_.find(address);
    return it == transfers_.end() ? 0 : it->second;
  }
  // Told each time a fault changes SDA's level, with the board time of the
  // change (which may lie a little before the present: see hold_sda_low_at).
  void on_fault_edge(std::function<void(Cycles at)> listener) { fault_edge_listener_ = std::move(listener); }

  // Timed: the next edge of a timed fault.
  Cycles next_event() const override { return fault_edges_.empty() ? kNever : *fault_edges_.begin(); }
  void update(Cycles now) override { apply_pending_faults(now); }

  // Resolved line levels. Floating, pull-up and pull-down inputs, a released
  // open-drain output and an alternate-function pin all leave the line to
  // the pull-up resistor (an internal pull-down of about 40 kOhm loses
  // against the bus pull-up). A push-pull high fighting a low driver loses
  // too: the low side wins.
  bool scl_level(Cycles /*now*/) const { return mcu_scl_ != PinDrive::Low; }
  bool sda_level(Cycles now) const {
    return mcu_sda_ != PinDrive::Low && !target_sda_low_ && !sda_held_by_fault(now);
  }
  State state() const { return state_; }

  // Transaction log in memory, for tests and short looks. Recording is on by
  // default and keeps at most `capacity` records, dropping the oldest
  // (dropped() counts them); a complete log of any length goes through the
  // sink (see BusLogFile).
  void set_log_enabled(bool on) { log_enabled_ = on; }
  void set_log_capacity(std::size_t capacity);
  const std::deque<BusRecord>& log() const { return log_; }
  std::vector<BusRecord> log_records() const { return {log_.begin(), log_.end()}; }
  std::size_t dropped() const { return dropped_; }
  void clear_log() {
    log_.clear();
    dropped_ = 0;
  }
  // Each record is also handed to this sink as it happens (even with the
  // in-memory log off), e.g. to stream it to a file.
  void set_log_sink(std::function<void(const BusRecord&)> sink) { sink_ = std::move(sink); }
  const std::function<void(const BusRecord&)>& log_sink() const { return sink_; }
  // The log as text, one transaction (START .. STOP) per line, each line
  // prefixed with the board time of its first record.
  std::string render_log() const;

  // Checks the master's timing against the sensor's data sheet (see
  // twowire_timing.h), reporting to `checks`; null (the default) checks nothing.
  void set_timing_checks(TimingChecks* checks);

 private:
  class Line : public PinNet {
   public:
    Line(TwoWireBus& bus, bool is_scl) : bus_(bus), is_scl_(is_scl) {}
    void mcu_drive_changed(PinDrive drive, Cycles now) override { bus_.mcu_drive_changed(is_scl_, drive, now); }
    bool level(Cycles now) const override { return is_scl_ ? bus_.scl_level(now) : bus_.sda_level(now); }
    // No target stretches the clock: only the microcontroller moves SCL.
    bool level_follows_pin() const override { return is_scl_; }

   private:
    TwoWireBus& bus_;
    bool is_scl_;
  };

  void mcu_drive_changed(bool is_scl, PinDrive drive, Cycles now);
  void apply_pending_faults(Cycles now);
  bool faults_pending() const { return !fault_edges_.empty() || !sda_windows_.empty(); }
  // Reports a drive that a bus line should not see (push-pull high, alternate function).
  [[gnu::cold, gnu::noinline]] void check_drive(bool is_scl);
  [[gnu::cold, gnu::noinline]] void report_sda_contention();
  // Runs the decoder on the change from the last resolved levels to the new
  // ones. Inlined into the path of every pin edge.
  [[gnu::always_inline]] inline void settle(Cycles now);
  void on_scl_rise(Cycles now);
  void on_scl_fall(Cycles now);
  void on_start_condition(Cycles now);
  void on_stop_condition(Cycles now);
  void note_partial_byte(Cycles now);
  void record(BusRecord::Kind kind, Cycles now, std::uint8_t byte = 0, bool ack = false, std::uint8_t bits = 0);
  void set_target_sda_low(bool low) { target_sda_low_ = low; }
  void drive_read_bit();
  bool sda_held_by_fault(Cycles now) const { return !sda_windows_.empty() && sda_in_window(now); }
  bool sda_in_window(Cycles now) const;
  void add_sda_window(Cycles from, Cycles until);
  // The phase faults at data bit `bit` of the transfer under way: true when
  // one strikes (and is used up), which holds SDA from `at` (at most `now`).
  bool phase_fault_strikes(unsigned bit, Cycles at, Cycles now) {
    return !phase_faults_.empty() && strike_phase_fault(bit, at, now);
  }
  bool strike_phase_fault(unsigned bit, Cycles at, Cycles now);
  // At a clock fall inside a byte, where the sender sets up the next bit:
  // counts the bytes and strikes the phase faults.
  void bit_slot_begins(Cycles now);

  Reporter& reporter_;
  std::string name_;
  Line scl_net_;
  Line sda_net_;
  std::vector<TwoWireTarget*> targets_;

  PinDrive mcu_scl_ = PinDrive::Floating;
  PinDrive mcu_sda_ = PinDrive::Floating;
  bool target_sda_low_ = false;  // the decoder's drive on behalf of the active target
  struct SdaWindow {
    Cycles from, until;
  };
  std::vector<SdaWindow> sda_windows_;
  std::set<Cycles> fault_edges_;  // window edges the decoder has not seen yet
  struct PhaseFault {
    BusPhase phase;
    Cycles duration;
  };
  std::vector<PhaseFault> phase_faults_;
  std::function<void(Cycles)> fault_edge_listener_;
  // Where the traffic stands, for the phase faults.
  std::map<std::uint8_t, std::uint64_t> transfers_;  // per target address
  bool in_target_transfer_ = false;                  // the transfer under way was addressed to a target
  std::uint8_t transfer_address_ = 0;
  std::uint64_t transfer_number_ = 0;
  unsigned data_bytes_ = 0;         // data bytes begun in the transfer under way
  bool read_byte_follows_ = false;  // ReadBits holds a byte the target sends
  bool byte_counted_ = false;       // the bits being clocked belong to byte data_bytes_
  Cycles bit7_slot_ = kNever;       // when a written byte's bit 7 slot began, until the fall after it confirms the byte

  bool last_scl_ = true;
  bool last_sda_ = true;

  State state_ = State::Idle;
  bool after_restart_ = false;
  std::uint8_t shift_ = 0;
  unsigned bit_count_ = 0;
  bool read_ = false;
  bool acked_ = false;
  TwoWireTarget* active_ = nullptr;
  std::uint8_t out_byte_ = 0;

  bool log_enabled_ = true;
  std::size_t capacity_ = 262'144;
  std::deque<BusRecord> log_;
  std::size_t dropped_ = 0;
  std::function<void(const BusRecord&)> sink_;

  std::unique_ptr<TwoWireTiming> timing_;
};

}  // namespace kestrel::sim
