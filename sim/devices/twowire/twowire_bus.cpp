#include "sim/devices/twowire/twowire_bus.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "sim/base/duration.h"

namespace kestrel::sim {

namespace {

const char* line_name(bool is_scl) { return is_scl ? "PB6 (SCL)" : "PB7 (SDA)"; }

}  // namespace

std::string BusRecord::text() const {
  char buf[16] = "?";
  switch (kind) {
    case Kind::Start:
      std::snprintf(buf, sizeof buf, "S");
      break;
    case Kind::Restart:
      std::snprintf(buf, sizeof buf, "Sr");
      break;
    case Kind::Address:
    case Kind::Write:
      std::snprintf(buf, sizeof buf, "0x%02X%c", static_cast<unsigned>(byte), ack ? '+' : '-');
      break;
    case Kind::Read:
      std::snprintf(buf, sizeof buf, "[0x%02X]%c", static_cast<unsigned>(byte), ack ? '+' : '-');
      break;
    case Kind::Partial:
      std::snprintf(buf, sizeof buf, "?%u", static_cast<unsigned>(bits));
      break;
    case Kind::Stop:
      std::snprintf(buf, sizeof buf, "P");
      break;
  }
  return buf;
}

std::string render_wire(const std::vector<BusRecord>& records) {
  std::string out;
  for (const auto& r : records) {
    if (!out.empty()) out += ' ';
    out += r.text();
  }
  return out;
}

void BusLogLines::add(const BusRecord& r) {
  if (r.kind == BusRecord::Kind::Start && !line_.empty()) finish();
  if (line_.empty()) {
    line_ = format_time(r.time);
    line_ += "  ";
  } else {
    line_ += ' ';
  }
  line_ += r.text();
}

void BusLogLines::finish() {
  if (line_.empty()) return;
  line_ += '\n';
  emit_(line_);
  line_.clear();
}

BusLogFile::BusLogFile(const std::string& path) : file_(std::fopen(path.c_str(), "w")) {
  if (!file_) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
}

BusLogFile::~BusLogFile() { close(); }

void BusLogFile::write(const std::string& text) {
  if (!file_ || !error_.empty()) return;
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), file_) != text.size())
    error_ = errno ? std::strerror(errno) : "write error";
}

std::string BusLogFile::close() {
  if (!file_) return error_;
  lines_.finish();
  errno = 0;
  if (std::fclose(file_) != 0 && error_.empty()) error_ = errno ? std::strerror(errno) : "write error";
  file_ = nullptr;
  return error_;
}

TwoWireBus::TwoWireBus(Reporter& reporter, std::string name)
    : reporter_(reporter), name_(std::move(name)), scl_net_(*this, true), sda_net_(*this, false) {}

void TwoWireBus::set_timing_checks(TimingChecks* checks) {
  timing_ = checks ? std::make_unique<TwoWireTiming>(*checks, name_.c_str()) : nullptr;
}

void TwoWireBus::attach(TwoWireTarget& target) { targets_.push_back(&target); }

void TwoWireBus::set_log_capacity(std::size_t capacity) {
  capacity_ = capacity;
  while (log_.size() > capacity_) {
    log_.pop_front();
    ++dropped_;
  }
}

void TwoWireBus::hold_sda_low_between(Cycles from, Cycles until) {
  sda_windows_.push_back({from, until});
  fault_edges_.insert(from);
  if (until != kNever) fault_edges_.insert(until);
  reschedule();
}

void TwoWireBus::hold_sda_low_at(const BusPhase& phase, Cycles duration) { phase_faults_.push_back({phase, duration}); }

bool TwoWireBus::sda_in_window(Cycles now) const {
  for (const auto& w : sda_windows_)
    if (w.from <= now && now < w.until) return true;
  return false;
}

void TwoWireBus::apply_pending_faults(Cycles now) {
  // Each edge at its own time: the decoder sees it before anything the
  // microcontroller did later.
  while (!fault_edges_.empty() && *fault_edges_.begin() <= now) {
    Cycles at = *fault_edges_.begin();
    fault_edges_.erase(fault_edges_.begin());
    settle(at);
    if (fault_edge_listener_) fault_edge_listener_(at);
  }
  sda_windows_.erase(std::remove_if(sda_windows_.begin(), sda_windows_.end(),
                                    [now](const SdaWindow& w) { return w.until <= now; }),
                     sda_windows_.end());
}

bool TwoWireBus::strike_phase_fault(unsigned bit, Cycles at, Cycles now) {
  if (!in_target_transfer_) return false;
  auto hit = std::find_if(phase_faults_.begin(), phase_faults_.end(), [&](const PhaseFault& f) {
    return f.phase.address == transfer_address_ && f.phase.transfer == transfer_number_ &&
           f.phase.byte == data_bytes_ && f.phase.bit == bit;
  });
  if (hit == phase_faults_.end()) return false;
  Cycles until = hit->duration == kNever || kNever - at <= hit->duration ? kNever : at + hit->duration;
  // A hold found late lasts at least until now: what happened meanwhile stands.
  until = std::max(until, now);
  phase_faults_.erase(hit);
  // The start is settled by the caller, at the clock edge under way.
  sda_windows_.push_back({at, until});
  if (until != kNever) fault_edges_.insert(until);
  reschedule();
  if (fault_edge_listener_) fault_edge_listener_(at);
  return true;
}

void TwoWireBus::check_drive(bool is_scl) {
  PinDrive drive = is_scl ? mcu_scl_ : mcu_sda_;
  std::string pin = line_name(is_scl);
  if (drive == PinDrive::Peripheral) {
    reporter_.report(name_, pin + ":alternate",
                     pin + " is in alternate-function mode: no on-chip peripheral drives this bus here, "
                           "the pin cannot be used for the software bus and the line is left to the pull-up");
  } else if (drive == PinDrive::High) {
    reporter_.report(name_, pin + ":push-pull",
                     pin + " drives high as a push-pull output: a two-wire bus line must be open-drain");
  }
}

void TwoWireBus::mcu_drive_changed(bool is_scl, PinDrive drive, Cycles now) {
  if (faults_pending()) apply_pending_faults(now);
  (is_scl ? mcu_scl_ : mcu_sda_) = drive;
  if (drive == PinDrive::Peripheral || drive == PinDrive::High) check_drive(is_scl);
  settle(now);
}

inline void TwoWireBus::settle(Cycles now) {
  bool scl = scl_level(now);
  bool sda = sda_level(now);
  if (scl != last_scl_) {
    last_scl_ = scl;
    last_sda_ = sda;
    if (scl)
      on_scl_rise(now);
    else
      on_scl_fall(now);
  } else if (sda != last_sda_) {
    last_sda_ = sda;
    if (scl) {
      if (sda)
        on_stop_condition(now);
      else
        on_start_condition(now);
    }
  }
  // The decoder may have changed the target's drive (only ever while SCL is
  // low, so this is never a START or STOP); take the settled levels.
  last_scl_ = scl_level(now);
  last_sda_ = sda_level(now);
  if (timing_) timing_->observe(last_scl_, last_sda_, now);
  if (mcu_sda_ == PinDrive::High && (target_sda_low_ || sda_held_by_fault(now))) report_sda_contention();
  // SCL has no other driver on this board (no target stretches the clock),
  // so a push-pull SCL cannot fight anything.
}

void TwoWireBus::report_sda_contention() {
  reporter_.report(name_, "contention:sda",
                   "bus contention on PB7 (SDA): the microcontroller drives high (push-pull) while " +
                       std::string(target_sda_low_ ? "a target" : "the stuck line") +
                       " pulls low; the line resolves low");
}

void TwoWireBus::record(BusRecord::Kind kind, Cycles now, std::uint8_t byte, bool ack, std::uint8_t bits) {
  BusRecord r{now, kind, byte, ack, bits};
  if (sink_) sink_(r);
  if (!log_enabled_ || capacity_ == 0) return;
  if (log_.size() >= capacity_) {
    log_.pop_front();
    ++dropped_;
  }
  log_.push_back(r);
}

void TwoWireBus::note_partial_byte(Cycles now) {
  // A STOP or repeated START always begins with one SCL rise that the
  // decoder clocks in as the first bit of a next byte; only a byte cut off
  // after two or more bits is a real aborted transfer.
  if ((state_ == State::AddressBits || state_ == State::WriteBits) && bit_count_ >= 2)
    record(BusRecord::Kind::Partial, now, shift_, false, static_cast<std::uint8_t>(bit_count_));
}

void TwoWireBus::on_start_condition(Cycles now) {
  bool restart = state_ != State::Idle;
  note_partial_byte(now);
  record(restart ? BusRecord::Kind::Restart : BusRecord::Kind::Start, now);
  // A repeated start goes on with the transfer under way.
  if (!restart) in_target_transfer_ = false;
  bit7_slot_ = kNever;
  byte_counted_ = false;
  read_byte_follows_ = false;
  for (auto* t : targets_) {
    if (restart)
      t->on_restart(now);
    else
      t->on_start(now);
  }
  active_ = nullptr;
  target_sda_low_ = false;
  state_ = State::AddressBits;
  after_restart_ = restart;
  shift_ = 0;
  bit_count_ = 0;
}

void TwoWireBus::on_stop_condition(Cycles now) {
  note_partial_byte(now);
  record(BusRecord::Kind::Stop, now);
  in_target_transfer_ = false;
  bit7_slot_ = kNever;
  for (auto* t : targets_) t->on_stop(now);
  active_ = nullptr;
  target_sda_low_ = false;
  state_ = State::Idle;
  bit_count_ = 0;
}

void TwoWireBus::drive_read_bit() {
  // Bit 7 goes out first; a 0-bit is a low drive, a 1-bit leaves SDA released.
  bool bit = (out_byte_ >> (7 - bit_count_)) & 1u;
  target_sda_low_ = !bit;
}

void TwoWireBus::bit_slot_begins(Cycles now) {
  if (!in_target_transfer_) return;
  if (bit_count_ == 0) {
    if (state_ == State::ReadBits) {
      byte_counted_ = read_byte_follows_;
      if (byte_counted_) {
        ++data_bytes_;
        phase_fault_strikes(7, now, now);
      }
    } else {
      // The master's next clock may carry a byte's first bit, or lead into
      // a repeated start or a stop: the fall after it tells.
      byte_counted_ = false;
      bit7_slot_ = now;
    }
    return;
  }
  if (bit_count_ == 1 && bit7_slot_ != kNever) {
    ++data_bytes_;
    byte_counted_ = true;
    // Held since bit 7's slot began: the bit the target took was 0. Nothing
    // but this decoder read the line since (the master only drove it).
    if (phase_fault_strikes(7, bit7_slot_, now)) shift_ = 0;
    bit7_slot_ = kNever;
  }
  if (byte_counted_) phase_fault_strikes(7 - bit_count_, now, now);
}

void TwoWireBus::on_scl_rise(Cycles now) {
  bool sda = last_sda_;
  switch (state_) {
    case State::AddressBits:
    case State::WriteBits:
    case State::ReadBits:
      // The master samples (or a target is sampled) while SCL is high. For
      // a read the byte logged is what the wire carried, which is what the
      // master reads.
      if (bit_count_ < 8) {
        shift_ = static_cast<std::uint8_t>((shift_ << 1) | (sda ? 1u : 0u));
        ++bit_count_;
      }
      break;
    case State::AddressAck:
      record(BusRecord::Kind::Address, now, shift_, !sda);
      break;
    case State::WriteAck:
      record(BusRecord::Kind::Write, now, shift_, !sda);
      break;
    case State::ReadAck:
      acked_ = !sda;
      record(BusRecord::Kind::Read, now, shift_, acked_);
      if (active_) active_->on_master_ack(acked_, now);
      break;
    case State::Idle:
      break;
  }
}

void TwoWireBus::on_scl_fall(Cycles now) {
  switch (state_) {
    case State::AddressBits:
      if (bit_count_ == 8) {
        std::uint8_t addr7 = shift_ >> 1;
        read_ = shift_ & 1u;
        acked_ = false;
        for (auto* t : targets_) {
          if (t->address() == addr7) {
            if (!after_restart_) {
              in_target_transfer_ = true;
              transfer_address_ = addr7;
              transfer_number_ = ++transfers_[addr7];
              data_bytes_ = 0;
            }
            acked_ = t->on_address(read_, after_restart_, now);
            if (acked_) active_ = t;
            break;
          }
        }
        target_sda_low_ = acked_;
        state_ = State::AddressAck;
      }
      break;
    case State::AddressAck:
      target_sda_low_ = false;
      bit_count_ = 0;
      shift_ = 0;
      // Without an acknowledging target the bytes that follow are still
      // decoded, for the log only: nothing drives SDA from the target side.
      if (!acked_) active_ = nullptr;
      if (read_) {
        out_byte_ = active_ ? active_->on_read(now) : 0xFF;
        state_ = State::ReadBits;
        read_byte_follows_ = true;
        drive_read_bit();
      } else {
        state_ = State::WriteBits;
      }
      break;
    case State::WriteBits:
      if (bit_count_ == 8) {
        acked_ = active_ && active_->on_write(shift_, now);
        target_sda_low_ = acked_;
        state_ = State::WriteAck;
      }
      break;
    case State::WriteAck:
      target_sda_low_ = false;
      bit_count_ = 0;
      shift_ = 0;
      // A target that refused a byte takes no further part in the transfer.
      if (!acked_) active_ = nullptr;
      state_ = State::WriteBits;
      break;
    case State::ReadBits:
      if (bit_count_ == 8) {
        target_sda_low_ = false;  // release for the master's acknowledge
        state_ = State::ReadAck;
      } else {
        drive_read_bit();
      }
      break;
    case State::ReadAck:
      bit_count_ = 0;
      shift_ = 0;
      // No acknowledge ends the read for the target: it lets go of SDA and
      // waits for STOP or a repeated START. Further clocks read the pull-up.
      if (!acked_) active_ = nullptr;
      out_byte_ = active_ ? active_->on_read(now) : 0xFF;
      state_ = State::ReadBits;
      // After a no-acknowledge the master stops or starts again: its next
      // clock belongs to no byte.
      read_byte_follows_ = acked_;
      drive_read_bit();
      break;
    case State::Idle:
      break;
  }
  if (state_ == State::WriteBits || state_ == State::ReadBits) bit_slot_begins(now);
}

std::string TwoWireBus::render_log() const {
  std::string out;
  BusLogLines lines([&out](const std::string& line) { out += line; });
  for (const auto& r : log_) lines.add(r);
  lines.finish();
  return out;
}

}  // namespace kestrel::sim
