/*
 * Turns chip-select edges and clocked bytes into flash behaviour. A falling select opens a
 * transaction, exchange() walks it through command, address, dummy and data phases, and the rising
 * edge carries out any program or erase the bytes asked for. Operations change the memory at once
 * but leave an end time behind; busy, status and the write enable latch are all worked out by
 * comparing that time with the caller's clock, so calls need times that do not run backwards.
 * Refused commands go to the reporter and put the rest of the period in the Ignore phase.
 */
#include "sim/devices/spi_flash/spi_flash.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kestrel::sim {
namespace {

constexpr const char* kSource = "SPI flash";
constexpr std::uint8_t kDeviceId = 0x16;  // answer to 0x90 / 0xAB for the 64-Mbit part

// Returns null for an opcode without a name, which callers use to tell unknown commands apart.
// execute_write() builds a string from the result unchecked, so every program and erase opcode
// needs an entry here.
const char* command_name(std::uint8_t cmd) {
  switch (cmd) {
    case 0x03: return "READ";
    case 0x0B: return "FAST_READ";
    case 0x9F: return "JEDEC_ID";
    case 0x90: return "MFR_DEVICE_ID";
    case 0x05: return "READ_SR1";
    case 0x35: return "READ_SR2";
    case 0x06: return "WRITE_ENABLE";
    case 0x04: return "WRITE_DISABLE";
    case 0xB9: return "POWER_DOWN";
    case 0xAB: return "RELEASE_PD";
    case 0x02: return "PAGE_PROGRAM";
    case 0x20: return "SECTOR_ERASE";
    case 0x52: return "BLOCK_ERASE_32K";
    case 0xD8: return "BLOCK_ERASE_64K";
    case 0x60:
    case 0xC7: return "CHIP_ERASE";
    case 0x01: return "WRITE_SR";
    default: return nullptr;
  }
}

}  // namespace

std::string format_spi_transaction(const SpiTransaction& t) {
  char buf[96];
  if (!t.has_command) return "(chip select pulse, no bytes)";
  const char* name = command_name(t.command);
  std::snprintf(buf, sizeof buf, "0x%02X %s", t.command, name ? name : "?");
  std::string s = buf;
  if (t.address_bytes > 0) {
    // The width follows the bytes received: after 0x18 and 0x30 alone the text is @0x1830, marked
    // incomplete.
    std::snprintf(buf, sizeof buf, " @0x%0*X", static_cast<int>(t.address_bytes * 2), t.address);
    s += buf;
    if (t.address_bytes < 3) s += " (address incomplete)";
  }
  std::snprintf(buf, sizeof buf, " %u bytes", static_cast<unsigned>(t.data_bytes));
  return s + buf;
}

void SpiFlash::CsNet::mcu_drive_changed(PinDrive drive, Cycles now) {
  bool low = drive == PinDrive::Low;
  // Changes between two drives that are both not Low, such as high to floating, are no edge and
  // must not end a period a second time.
  if (low == low_) return;
  low_ = low;
  if (low)
    owner_.select(now);
  else
    owner_.deselect(now);
}

bool SpiFlash::CsNet::level(Cycles) const { return !low_; }

SpiFlash::SpiFlash(Reporter& reporter)
    : reporter_(reporter), cs_net_(*this), memory_(kDefaultSize, 0xFF) {}

void SpiFlash::load_bytes(const std::vector<std::uint8_t>& bytes) {
  // Checked before the fill, so an image that is too large leaves the old contents in place.
  if (bytes.size() > memory_.size())
    throw std::runtime_error("flash image of " + std::to_string(bytes.size()) + " bytes is larger than the " +
                             std::to_string(memory_.size() >> 20) + " MiB part");
  std::fill(memory_.begin(), memory_.end(), 0xFF);
  std::copy(bytes.begin(), bytes.end(), memory_.begin());
  image_size_ = bytes.size();
}

void SpiFlash::load_image(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open flash image " + path + ": " + std::strerror(errno));
  in.seekg(0, std::ios::end);
  auto size = static_cast<std::size_t>(in.tellg());
  // Tested here as well as in load_bytes() so that the message can name the file and no oversized
  // buffer is allocated.
  if (size > memory_.size())
    throw std::runtime_error("flash image " + path + " is " + std::to_string(size) + " bytes, larger than the " +
                             std::to_string(memory_.size() >> 20) + " MiB part");
  in.seekg(0);
  std::vector<std::uint8_t> bytes(size);
  if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
    throw std::runtime_error("cannot read flash image " + path);
  load_bytes(bytes);
}

void SpiFlash::save_image(const std::string& path) const {
  // Trailing erased bytes are dropped, since loading fills them in again; a wholly erased part
  // gives an empty file.
  std::size_t n = memory_.size();
  while (n > 0 && memory_[n - 1] == 0xFF) --n;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  bool ok = std::fwrite(memory_.data(), 1, n, f) == n;
  // Saved before fclose() can change errno. A failing close counts as a failed write too, because
  // buffered data may be flushed only then, but its reason is used only if the write itself
  // succeeded.
  int write_errno = errno;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    write_errno = errno;
  }
  if (!ok) throw std::runtime_error("writing " + path + " failed: " + std::strerror(write_errno));
}

// Gives the same answer settle() would lead to, without changing state: with an end time of 1000,
// a call at 999 shows BUSY and the latch, one at 1000 shows neither.
std::uint8_t SpiFlash::status(Cycles now) const {
  std::uint8_t s = status1_;
  if (busy_until_ != 0) {
    if (busy(now))
      s |= kStatusBusy;
    else
      s &= static_cast<std::uint8_t>(~kStatusWel);  // done: the latch has reset
  }
  return s;
}

void SpiFlash::settle(Cycles now) {
  // The write enable latch resets when a program or erase completes.
  if (busy_until_ != 0 && !busy(now)) {
    // Zeroing the end time along with the latch matters: a later 0x06 sets the latch again, and a
    // leftover end time would make the next settle() clear it.
    status1_ &= static_cast<std::uint8_t>(~kStatusWel);
    busy_until_ = 0;
  }
}

// Only the pointer `what` is kept, for messages while the operation runs, so it must outlive the
// call; the callers pass string literals.
void SpiFlash::start_busy(Cycles now, Cycles duration, const char* what) {
  busy_until_ = now + duration;
  busy_what_ = what;
}

void SpiFlash::set_timing_checks(TimingChecks* checks, std::function<std::uint32_t()> sck_hz) {
  checks_ = checks;
  // Dropping the clock source along with the checker means a set sck_hz_ implies a checker. An
  // empty sck_hz skips just the clock-rate check.
  sck_hz_ = checks ? std::move(sck_hz) : nullptr;
}

// Called with checks_ set, and before a busy part refuses the command, so one early command can
// give both a timing violation and a report.
void SpiFlash::check_command_timing(std::uint8_t cmd, Cycles now) {
  if (sck_hz_) {
    double hz = sck_hz_();
    bool read_data = cmd == 0x03;
    // At 60 MHz, 0x03 breaks its 50 MHz limit while 0x0B stays within 104 MHz.
    double max = read_data ? kReadDataMaxHz : kMaxHz;
    if (hz > max)
      checks_->violation(kSource, read_data ? "fR (Read Data clock)" : "FR (clock)",
                         format_hz(hz) + " for " + hex(cmd, 2), "<= " + format_hz(max), now);
  }
  if (busy(now) && cmd != 0x05 && cmd != 0x35)
    checks_->violation(kSource, "command while busy",
                       hex(cmd, 2) + " " + format_ns(ns_from_cycles(busy_until_ - now)) + " before the " + busy_what_ +
                           " ends",
                       "only status reads (0x05, 0x35) until BUSY clears", now);
}

void SpiFlash::select(Cycles now) {
  // The first period has no earlier rising edge to measure from. The limit was fixed at that edge:
  // a 30 ns gap passes after a read but fails the 50 ns needed after a program has started.
  if (checks_ && deselected_once_) {
    double ns = ns_from_cycles(now - deselected_at_);
    if (ns < deselect_min_ns_)
      checks_->violation(kSource, deselect_min_ns_ > kDeselectNs ? "tSHSL2 (CS high)" : "tSHSL1 (CS high)",
                         format_ns(ns), ">= " + format_ns(deselect_min_ns_), now);
  }
  settle(now);
  selected_ = true;
  phase_ = Phase::Command;
  address_ = 0;
  data_index_ = 0;
  current_ = SpiTransaction{};
  current_.start = now;
}

void SpiFlash::deselect(Cycles now) {
  if (!selected_) return;
  selected_ = false;
  // Power-down and its release take effect as chip select rises.
  if (power_down_on_deselect_) powered_down_ = true;
  if (release_on_deselect_) powered_down_ = false;
  power_down_on_deselect_ = release_on_deselect_ = false;
  // Refused commands and those complete after one byte are in Ignore by now, so they cannot start
  // an operation here.
  if (phase_ != Phase::Ignore && current_.has_command) execute_write(now);
  // A read cut short by chip select rising simply ends; the next period
  // starts again with a command byte.
  current_.end = now;
  deselected_once_ = true;
  deselected_at_ = now;
  // Has to follow execute_write(), which may just have made the part busy and so raised the limit
  // for the next gap.
  deselect_min_ns_ = busy(now) ? kDeselectWhileBusyNs : kDeselectNs;
  if (log_enabled_) log_.push_back(current_);
  if (sink_) sink_(current_);
}

std::uint8_t SpiFlash::exchange(std::uint8_t mosi, Cycles now) {
  if (!selected_) {
    reporter_.report(kSource, "deselected",
                     "byte " + hex(mosi, 2) + " clocked with chip select high; the flash ignores it");
    return 0xFF;
  }
  switch (phase_) {
    case Phase::Command:
      current_.has_command = true;
      current_.command = mosi;
      begin_command(mosi, now);
      return 0xFF;
    case Phase::Address:
      // Bytes arrive high first: 0x18, 0x30, 0x00 build 0x183000.
      address_ = ((address_ << 8) | mosi) & 0xFFFFFF;
      current_.address = address_;
      if (++current_.address_bytes == address_needed_) phase_ = dummy_needed_ ? Phase::Dummy : Phase::Data;
      return 0xFF;
    case Phase::Dummy:
      if (--dummy_needed_ == 0) phase_ = Phase::Data;
      return 0xFF;
    case Phase::Data:
      ++current_.data_bytes;
      // Stored before data_byte() runs, which takes the page program data from mosi_.
      mosi_ = mosi;
      return data_byte(now);
    case Phase::Ignore:
      ++current_.data_bytes;
      return 0xFF;
  }
  return 0xFF;
}

void SpiFlash::begin_command(std::uint8_t cmd, Cycles now) {
  cmd_ = cmd;
  address_needed_ = 0;
  dummy_needed_ = 0;
  // Commands without an address go straight to data. Chip erase stays in this phase on purpose:
  // bytes after the instruction are then counted, and execute_write() refuses the erase.
  phase_ = Phase::Data;
  // The operation may have ended since chip select fell, so the latch is brought up to date before
  // this command uses it.
  settle(now);
  if (checks_) check_command_timing(cmd, now);
  if (busy(now) && cmd != 0x05 && cmd != 0x35) {
    // A busy part listens only to the status reads.
    const char* name = command_name(cmd);
    std::string what = std::string(busy_what_) + " in progress (busy for another " +
                       std::to_string((busy_until_ - now) / (kCoreHz / 1'000'000)) + " us)";
    if (cmd == 0x03 || cmd == 0x0B)
      reporter_.report(kSource, "busy-read",
                       "read sent during " + what + ": the part ignores it and MISO reads 0xFF");
    else
      reporter_.report(kSource, "busy-" + hex(cmd, 2),
                       "command " + hex(cmd, 2) + (name ? std::string(" ") + name : std::string()) +
                           " refused during " + what + "; poll status bit 0 until it clears");
    phase_ = Phase::Ignore;
    return;
  }
  if (powered_down_ && cmd != 0xAB) {
    reporter_.report(kSource, "powered-down",
                     "command " + hex(cmd, 2) + " sent while the flash is in power-down; only 0xAB wakes it");
    phase_ = Phase::Ignore;
    return;
  }
  switch (cmd) {
    case 0x03:
      address_needed_ = 3;
      phase_ = Phase::Address;
      break;
    case 0x0B:
      address_needed_ = 3;
      dummy_needed_ = 1;
      phase_ = Phase::Address;
      break;
    case 0x90:
    case 0xAB:
      // Three address (dummy for 0xAB) bytes, then the ID bytes.
      address_needed_ = 3;
      phase_ = Phase::Address;
      // Set on the command byte, so a period holding nothing but 0xAB also wakes the part.
      if (cmd == 0xAB) release_on_deselect_ = true;
      break;
    case 0x9F:
    case 0x05:
    case 0x35:
      break;
    case 0x06:
      status1_ |= kStatusWel;
      phase_ = Phase::Ignore;
      break;
    case 0x04:
      status1_ &= static_cast<std::uint8_t>(~kStatusWel);
      phase_ = Phase::Ignore;
      break;
    case 0x02:
      // Only the loaded flags are cleared; old bytes in page_buffer_ do no harm because
      // execute_write() skips columns not flagged.
      std::fill(page_loaded_.begin(), page_loaded_.end(), false);
      address_needed_ = 3;
      phase_ = Phase::Address;
      break;
    case 0x20:
    case 0x52:
    case 0xD8:
      address_needed_ = 3;
      phase_ = Phase::Address;
      break;
    case 0x60:
    case 0xC7:
      break;
    case 0xB9:
      power_down_on_deselect_ = true;
      phase_ = Phase::Ignore;
      break;
    default:
      phase_ = Phase::Ignore;
      // Write Status Register (0x01) is the one named command that gets here.
      if (command_name(cmd))
        reporter_.report(kSource, "not-modelled-" + hex(cmd, 2),
                         std::string("command ") + hex(cmd, 2) + " " + command_name(cmd) +
                             " is not modelled; the contents are unchanged");
      else
        reporter_.report(kSource, "unknown-" + hex(cmd, 2),
                         "unknown command " + hex(cmd, 2) + "; the flash stays silent until chip select rises");
      break;
  }
}

std::uint8_t SpiFlash::read_memory() {
  // The part decodes the low 23 address bits: reading on past the last
  // byte wraps to 0.
  std::uint8_t v = erased_ ? 0xFF : memory_[address_ % memory_.size()];
  address_ = (address_ + 1) % memory_.size();
  return v;
}

std::uint8_t SpiFlash::data_byte(Cycles now) {
  // Counts data bytes within the period, from 0 after each select; the ID replies use it to pick
  // their byte.
  std::uint32_t i = data_index_++;
  switch (cmd_) {
    case 0x03:
    case 0x0B:
      return read_memory();
    case 0x9F: {
      // After the three ID bytes this model returns 0xFF.
      static constexpr std::uint8_t id[] = {kJedecManufacturer, kJedecType, kJedecCapacity};
      return i < 3 ? id[i] : 0xFF;
    }
    case 0x90:
      // Address bit 0 chooses which of the two comes first; they alternate.
      return ((i + (address_ & 1)) % 2 == 0) ? kJedecManufacturer : kDeviceId;
    case 0xAB:
      return kDeviceId;
    case 0x05:
      // Read on as long as the clock runs: BUSY follows the operation.
      return status(now);
    case 0x02:
      // Data bytes go into the page latches, the column wrapping in the page.
      page_buffer_[address_ % kPageSize] = mosi_;
      page_loaded_[address_ % kPageSize] = true;
      // The page part stays fixed while the column wraps: 0x0001FF is followed by 0x000100. With
      // 300 bytes from column 0, the last 44 overwrite columns 0 to 43.
      address_ = (address_ & ~(kPageSize - 1)) | ((address_ + 1) & (kPageSize - 1));
      return 0xFF;
    case 0x35:
      return 0x00;
    default:
      return 0xFF;
  }
}

// Checks run from an incomplete transaction to a missing write enable, and the first failure is
// the one reported. A refusal returns before start_busy(), so memory is untouched and a set latch
// stays set.
void SpiFlash::execute_write(Cycles now) {
  const std::uint8_t cmd = cmd_;
  const bool erase = cmd == 0x20 || cmd == 0x52 || cmd == 0xD8 || cmd == 0x60 || cmd == 0xC7;
  if (cmd != 0x02 && !erase) return;
  const std::string name = std::string(command_name(cmd)) + " (" + hex(cmd, 2) + ")";
  auto not_done = [&](const std::string& why) {
    reporter_.report(kSource, "not-executed-" + hex(cmd, 2), name + " not carried out: " + why);
  };
  const bool chip = cmd == 0x60 || cmd == 0xC7;
  if (!chip && current_.address_bytes < 3) return not_done("chip select rose before the whole address was sent");
  if (cmd == 0x02 && current_.data_bytes == 0) return not_done("no data byte was sent");
  if (erase && current_.data_bytes != 0)
    return not_done("chip select must rise right after the " + std::string(chip ? "instruction" : "address") + ", not " +
                    std::to_string(current_.data_bytes) + " bytes later");
  if (!(status1_ & kStatusWel)) return not_done("write enable (0x06) was not sent first; the part ignores it");

  // Taken from the transaction because address_ has moved on with each data byte.
  const std::uint32_t address = current_.address % memory_.size();
  if (cmd == 0x02) {
    if (current_.data_bytes > kPageSize)
      reporter_.report(kSource, "page-overflow",
                       std::to_string(current_.data_bytes) + " data bytes in one page program at " + hex(address, 6) +
                           ": only the last 256 are programmed");
    const std::uint32_t page = address & ~(kPageSize - 1);
    for (std::uint32_t i = 0; i < kPageSize; ++i) {
      // Columns that received no byte keep their contents.
      if (!page_loaded_[i]) continue;
      std::uint32_t a = page + i;
      if (std::find(unprogrammable_.begin(), unprogrammable_.end(), a) != unprogrammable_.end()) continue;
      // Programming can only clear bits: 0xF0 programmed with 0x3C becomes 0x30.
      memory_[a] &= page_buffer_[i];
    }
    start_busy(now, timing_.page_program, "page program");
    return;
  }
  std::uint32_t unit = cmd == 0x20 ? 4096u : cmd == 0x52 ? 32768u : cmd == 0xD8 ? 65536u : 0u;
  // Rounds down to the start of the unit: a 32 KiB erase at 0x00C123 covers 0x008000 up to, but
  // not including, 0x010000.
  std::uint32_t from = chip ? 0 : address & ~(unit - 1);
  std::uint32_t to = chip ? static_cast<std::uint32_t>(memory_.size()) : from + unit;
  // The cells read as erased once the operation is over; while it runs the
  // part answers no reads, so setting them now is the same.
  std::fill(memory_.begin() + from, memory_.begin() + to, 0xFF);
  Cycles t = cmd == 0x20   ? timing_.sector_erase
             : cmd == 0x52 ? timing_.block_erase_32k
             : cmd == 0xD8 ? timing_.block_erase_64k
                           : timing_.chip_erase;
  start_busy(now, t, cmd == 0x20 ? "sector erase" : chip ? "chip erase" : "block erase");
}

}  // namespace kestrel::sim
